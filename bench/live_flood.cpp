// A flood of relay messages at the live-order dialog: one every millisecond
// for SECONDS (default 60), every tenth of them 100 KB of junk in a "chat"
// message, the rest small chat messages that hold no order. Reports the size
// of the log (the file and the earlier files kept beside it) every 10 s, and
// the longest stall of the event loop. Nothing prints: no message is an order.
//
// Usage: live_flood [SECONDS]   (scripts/bench-live-flood.sh)

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/live_bench.hpp"
#include "gui/main_window/app.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "printer/test_printing_support.hpp"
#include "support/qt_wait.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
namespace fs = std::filesystem;

namespace {

// The log file and the earlier ones beside it.
std::uintmax_t log_bytes(const fs::path& log) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(log.filename().string(), 0) == 0) total += entry.file_size(ec);
    }
    return total;
}

std::string chat(const std::string& data_text) {
    std::string escaped;
    for (char c : data_text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"type\":\"chat\",\"data\":\"" + escaped + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: live_flood [SECONDS]\n");
        return 2;
    }
    bench::prepare_live_bench_process();
    IsolatedEnv env;
    const bench::BenchRelayCa tls;
    VirtualPrinterProcess printer({"--background"});
    QApplication application(argc, argv);
    TestRelay relay(tls.relay_id);
    bench::start_signed_in_desktop(env, printer.address(), relay, tls);
    const fs::path log = env.temp() / "tallyslip.log";

    gui::App app(1106);
    app.show();
    auto* dialog = new gui::WebsocketDialog(&app);
    dialog->show();
    dialog->connect();
    if (!wait_until([&] { return relay.client_count() == 1 && relay.client(0).received.size() == 1; })) {
        std::fprintf(stderr, "live_flood: the dialog never announced itself to the relay\n");
        return 1;
    }

    const std::string junk = chat("{\"junk\":\"" + std::string(100000, 'x') + "\"}");
    const std::string small = chat("{\"memo\":\"" + std::string(400, 'y') + "\"}");

    QElapsedTimer beat;
    qint64 longest_gap_ns = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longest_gap_ns = std::max(longest_gap_ns, beat.nsecsElapsed());
        beat.restart();
    });

    // Ten messages every 10 ms.
    long long sent = 0;
    QTimer sender;
    sender.setTimerType(Qt::PreciseTimer);
    sender.setInterval(10);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        std::vector<std::string> batch;
        for (int i = 0; i < 10; ++i, ++sent) batch.push_back(sent % 10 == 0 ? junk : small);
        relay.send(0, batch);
    });

    std::printf("flood: a message a millisecond for %d s, every tenth 100 KB\n", seconds);
    QElapsedTimer clock;
    clock.start();
    beat.start();
    heartbeat.start();
    sender.start();
    std::uintmax_t largest = 0;
    for (int s = 1; s <= seconds; ++s) {
        wait_until([&] { return clock.elapsed() >= s * 1000LL; }, std::chrono::seconds(5));
        const std::uintmax_t now = log_bytes(log);
        largest = std::max(largest, now);
        if (s % 10 == 0 || s == seconds)
            std::printf("after %3d s: %lld messages sent, log %.1f MB\n", s, sent, now / 1e6);
    }
    sender.stop();
    heartbeat.stop();
    std::printf("log at most %.1f MB; longest event-loop stall %.1f ms\n", largest / 1e6, longest_gap_ns / 1e6);
    std::fflush(stdout);
    dialog->close();
    wait_until([&] { return relay.client(0).ended; }, std::chrono::seconds(30));
    return 0;
}
