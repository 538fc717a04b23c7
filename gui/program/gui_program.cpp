#include "gui/program/gui_program.hpp"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gui/main_window/app.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/common/desktop_temp.hpp"
#include "gui/program/gui_args.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/signed_in_identity.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/startup.hpp"

namespace tallyslip::gui {
namespace {

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void start_desktop() {
    // The sign-in module (tallyslip_authenticator) is linked in with the
    // core; it starts nothing until the first sign-in.
    start_core();
    init_gui_logger();
    read_desktop_temp_dir();
    clear_signed_in_identity();
    init_root_ca_path();
    gui_logger().info("root_ca_path: " + root_ca_path());
}

int run_gui(int argc, char** argv, const GuiRunHooks& hooks) {
    const std::string prog = cmdline::program_name(command_line(), argc > 0 ? argv[0] : nullptr);
    try {
        start_desktop();
    } catch (...) {
        write_all(stderr, prog + ": error: cannot start: " + failure_message(std::current_exception()) + "\n");
        return 1;
    }

    // The command line is read before the toolkit starts, so --version and
    // --help work without a display.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const cmdline::ParsedArgs parsed = parse_command_line(args);
    switch (parsed.action) {
    case cmdline::ParseAction::help: write_all(stdout, cmdline::help_text(command_line(), prog)); return 0;
    case cmdline::ParseAction::version: write_all(stdout, cmdline::version_text(prog)); return 0;
    case cmdline::ParseAction::error:
        write_all(stderr, cmdline::error_text(command_line(), prog, parsed.error));
        return 2;
    case cmdline::ParseAction::run: break;
    }

    std::unique_ptr<QApplication> own_application;
    if (!QApplication::instance()) own_application = std::make_unique<QApplication>(argc, argv);
    auto* application = qobject_cast<QApplication*>(QApplication::instance());

    App app;
    const std::string file = parsed.positional("file").value_or("");
    if (!file.empty()) {
        gui_logger().info("File: " + file);
        // Its message boxes, if any, show before the event loop starts.
        app.receive_file(file);
    }
    app.show();
    // Once the window is on screen, so the question about earlier orders
    // has a window to stand over.
    QTimer::singleShot(0, &app, [&app] { app.start_order_queue(); });
    const int status = hooks.event_loop ? hooks.event_loop(*application, app) : application->exec();
    // Exit during a print stops after the receipt in hand; the rest waits
    // in the queue for the next start.
    desktop_printing().finish();
    app.report_unfinished_print_runs();
    return status;
}

}  // namespace tallyslip::gui
