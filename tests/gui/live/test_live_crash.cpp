// The desktop program killed with SIGKILL in the middle of a burst of live
// orders to a printer at a real printer's pace, then started again: after
// Yes, every order prints, in the order received, with its number; at most
// the receipt that was printing at the kill prints twice. The program is
// live_peer; the relay, its CA and the virtual printer are the test's.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "gui/live/websocket_dialog.hpp"
#include "order/order_test_util.hpp"
#include "printer/test_printing_support.hpp"
#include "support/qt_wait.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"

extern char** environ;

using namespace tallyslip;
using namespace tallyslip::testing;

namespace {

// live_peer in `mode`, with HOME, TEMP and TEMP_PATH under `root`.
pid_t start_peer(const std::string& mode, const std::filesystem::path& root, const std::string& ca_file) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "TEMP" && name != "TEMP_PATH" && name != "XDG_CONFIG_HOME" &&
            name != "XDG_STATE_HOME") {
            env_text.push_back(entry);
        }
    }
    env_text.push_back("HOME=" + (root / "home").string());
    env_text.push_back("TEMP=" + (root / "temp").string());
    env_text.push_back("TEMP_PATH=" + (root / "temp_path").string());
    env_text.push_back("QT_QPA_PLATFORM=offscreen");
    env_text.push_back("TALLYSLIP_LOOPBACK_ONLY=1");
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TALLYSLIP_LIVE_PEER, m = mode, ca = ca_file;
    char* argv[] = {program.data(), m.data(), ca.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status once the process has ended within `limit`; -1 for a
// signal, -2 when it is still running (then killed).
int wait_for(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string chat(const Value& order) {
    Object message;
    message.set("type", Value("chat"));
    message.set("data", Value(to_json(order)));
    return to_json(Value(std::move(message)));
}

std::vector<std::string> printing_lines(const std::filesystem::path& log_file) {
    std::vector<std::string> lines;
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("Printing order ");
        if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

}  // namespace

class TestLiveCrash : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killed_in_a_burst_and_started_again() {
        constexpr int burst = 12;
        IsolatedEnv env;
        TempDir root("live-crash");
        for (const char* d : {"home/.config", "temp", "temp_path"})
            std::filesystem::create_directories(root.path() / d);
        TestCa ca("TallySlip crash test CA");
        const std::filesystem::path ca_file = root.path() / "ca.pem";
        ca.write_cert(ca_file);
        TestRelay relay(ca.issue(root.path(), "relay"));
        // About a receipt a second, as a real printer goes.
        VirtualPrinterProcess printer({"--throttle", "100000"});
        const std::filesystem::path log_file = root.path() / "temp" / "tallyslip.log";
        std::ofstream(root.path() / "home/.config/tallyslip.ini")
            << "[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = " << printer.address()
            << "\n\n[general]\nlog_file = " << log_file.string()
            << "\nlog_level = INFO\n\n[websocket]\nurl = " << relay.url() << "\n";
        int pages = 0, uncut = 0;
        const auto count_pages = [&] {
            for (const auto& line : printer.available_lines()) {
                if (line.rfind("page-", 0) != 0) continue;
                (line.find("uncut") == std::string::npos ? pages : uncut) += 1;
            }
            return pages;
        };

        const pid_t receiving = start_peer("receive", root.path(), ca_file.string());
        QVERIFY(wait_until([&] { return relay.client_count() > 0 && !relay.client(0).received.empty(); }));
        std::vector<std::string> orders;
        for (int i = 1; i <= burst; ++i) {
            orders.push_back(chat(with(example_order(), "/customer/name", Value("손님 " + std::to_string(i)))));
        }
        relay.send(0, orders);
        QVERIFY(wait_until([&] { return count_pages() >= 3; }));
        ::kill(receiving, SIGKILL);
        QCOMPARE(wait_for(receiving, std::chrono::seconds(30)), -1);
        const int before = count_pages();
        QVERIFY(before < burst);

        const pid_t restarted = start_peer("restart", root.path(), ca_file.string());
        QCOMPARE(wait_for(restarted, std::chrono::seconds(240)), 0);
        keep_turning(std::chrono::milliseconds(500));
        count_pages();
        // Every order, at most one twice.
        QVERIFY2(pages == burst || pages == burst + 1, qPrintable(QString::number(pages)));
        // In the order received, with their numbers: the one printing at the
        // kill may start again.
        std::vector<std::string> printing = printing_lines(log_file);
        printing.erase(std::unique(printing.begin(), printing.end()), printing.end());
        std::vector<std::string> expected;
        for (int i = 1; i <= burst; ++i) expected.push_back(gui::printing_text(i));
        std::string shown;
        for (const auto& line : printing) shown += line + "\n";
        QVERIFY2(printing == expected, shown.c_str());
    }
};

QTEST_MAIN(TestLiveCrash)
#include "test_live_crash.moc"
