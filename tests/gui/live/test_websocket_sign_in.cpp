// Connect starts the real browser sign-in on a thread of its own: the
// desktop's opener (a stand-in named xdg-open first on PATH, which only
// notes the address) is handed the provider's authorization page, and the
// callback listener answers on 127.0.0.1:3001. Every Connect that starts a
// connection opens the browser again. Completing a sign-in is the sign-in
// module's own test.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/main_window/app.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "support/gui_test_env.hpp"
#include "support/log_tail.hpp"
#include "support/qt_wait.hpp"
#include "signin/authenticator.hpp"
#include "tallyslip/system/config.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string query_value(const std::string& url, const std::string& key) {
    auto at = url.find("?" + key + "=");
    if (at == std::string::npos) at = url.find("&" + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

}  // namespace

class TestWebsocketSignIn : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> bin_;
    ScopedEnv path_;
    std::filesystem::path opened_;

private Q_SLOTS:
    void initTestCase() {
        bin_ = std::make_unique<TempDir>("stand-in-opener");
        opened_ = bin_->path() / "opened.txt";
        const auto opener = bin_->path() / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        path_.set("PATH", path_with_first(bin_->path()));
    }

    // Another TallySlip window holds the sign-in port: Connect says so in an
    // error box and in the log instead of waiting for a sign-in that can
    // never come back. First of all: once this process's own listener runs,
    // no Connect needs the port again.
    void a_window_without_the_sign_in_port_says_so() {
        const int other_window = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Released however this test ends, for the tests after it.
        const auto release = qScopeGuard([&] {
            ::close(other_window);
            std::filesystem::remove(opened_);
        });
        const int yes = 1;
        ::setsockopt(other_window, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listen_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY2(::bind(other_window, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "port 3001 is busy");
        QCOMPARE(::listen(other_window, 4), 0);

        gui::App app(1106);
        set_config_value("websocket", "url", "");
        const LogTail log(gui_test_env().log_file().string(), "tallyslip.gui");
        gui::ScriptedDialogs& dialogs = gui_test_env().dialogs();
        dialogs.clear_shown();
        auto* dialog = new gui::WebsocketDialog(&app);
        dialog->connect();
        const std::string reason =
            "the sign-in listener cannot start: 127.0.0.1:3001 is in use, perhaps by another TallySlip window";
        QVERIFY(wait_until([&] { return !dialogs.shown().empty(); }));
        QCOMPARE(dialogs.shown(),
                 (std::vector<gui::ScriptedDialogs::Shown>{{"error", "Error", QString::fromStdString(reason)}}));
        QVERIFY(wait_until([&] { return log.has("The sign-in could not start: " + reason); }));
        dialog->close();
        QVERIFY(wait_until([&] { return log.has("### closed ### (none) (none)"); }));
    }

    void every_connect_opens_the_browser_and_the_listener_answers() {
        gui::App app(1106);
        set_config_value("websocket", "url", "");
        const LogTail log(gui_test_env().log_file().string(), "tallyslip.gui");
        auto* dialog = new gui::WebsocketDialog(&app);
        dialog->connect();
        QVERIFY(wait_until([&] { return lines_of(opened_).size() == 1; }));
        const std::string first = lines_of(opened_).at(0);
        QVERIFY2(first.rfind(authorize_url() + "?", 0) == 0, first.c_str());
        QCOMPARE(query_value(first, "client_id"), client_id());
        QCOMPARE(query_value(first, "response_type"), std::string("code"));
        QCOMPARE(query_value(first, "redirect_uri"), std::string("http%3A%2F%2F127.0.0.1%3A3001%2Fshop%2Freturn"));

        httplib::Client listener("127.0.0.1", listen_port);
        int status = 0;
        std::string body;
        QVERIFY(wait_until([&] {
            auto page = listener.Get("/success");
            if (!page) return false;
            status = page->status;
            body = page->body;
            return true;
        }));
        QCOMPARE(status, 200);
        QCOMPARE(body, std::string(success_page_body));

        // Connect is taken again once the first connection has ended for
        // good (no relay URL).
        QVERIFY(wait_until([&] { return dialog->connect_button->isEnabled(); }));
        dialog->connect();
        QVERIFY(wait_until([&] { return lines_of(opened_).size() == 2; }));
        const std::string second = lines_of(opened_).at(1);
        QVERIFY(second.rfind(authorize_url() + "?", 0) == 0);
        QVERIFY(query_value(second, "state") != query_value(first, "state"));
        QCOMPARE(log.count("connecting..."), 2);
        dialog->close();
        QVERIFY(wait_until([&] { return log.count("### closed ### (none) (none)") == 2; }));
    }
};

TALLYSLIP_QTEST_MAIN(TestWebsocketSignIn)
#include "test_websocket_sign_in.moc"
