// The desktop program's live path in a process of its own, for a test that
// kills it: live_peer receive CA_FILE opens the live-order dialog, signed in
// without a browser, and receives and prints until it is killed;
// live_peer restart CA_FILE starts as the program does after a crash,
// answers Yes to printing the earlier orders, and ends once none waits.
// HOME, TEMP, TEMP_PATH and the Settings file come from the test.

#include <QApplication>
#include <QTimer>

#include <iostream>
#include <memory>
#include <string>

#include "gui/main_window/app.hpp"
#include "gui/common/dialogs.hpp"
#include "gui/program/gui_program.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/live/signed_in_identity.hpp"
#include "gui/live/websocket_dialog.hpp"

using namespace tallyslip;

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "receive" && mode != "restart") {
        std::cerr << "usage: live_peer receive|restart CA_FILE\n";
        return 2;
    }
    QApplication application(argc, argv);
    gui::start_desktop();
    gui::testing_hooks::set_root_ca_path(argv[2]);
    gui::testing_hooks::set_sign_in([](gui::SignInResult) {});
    gui::set_signed_in_identity("u-1", "kim@shop.example");
    auto dialogs = std::make_unique<gui::ScriptedDialogs>();
    dialogs->set_next_answer(true);
    gui::set_dialogs(std::move(dialogs));
    gui::App window(1106);
    window.show();
    if (mode == "receive") {
        auto* dialog = new gui::WebsocketDialog(&window);
        dialog->show();
        dialog->connect();
    } else {
        window.start_order_queue();
        auto* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, &window, [] {
            if (gui::desktop_printing().worker().queue().counts().waiting == 0) QCoreApplication::exit(0);
        });
        poll->start(50);
    }
    return application.exec();
}
