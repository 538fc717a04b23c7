// live_reconnect: how soon the live-order dialog is back once the relay is,
// and what its keep-alive costs an idle desktop program.
//
// 1. Back after a relay restart, ROUNDS times: a fresh dialog connects; the
//    relay stops (drops the connection, refuses new ones); once the dialog
//    waits in its first back-off step (1 s +-20 %) the relay listens again
//    on the same port at once. Measured: from listening again to the
//    dialog's auth request reaching the relay. Goal: 1.3 s at most.
// 2. Keep-alive cost: a connected dialog left idle for IDLE_SECONDS, with
//    no pings, with the default ping every 30 s, and with a ping every
//    second; the process's CPU time (user + system), also scaled to 10
//    minutes. The relay runs in this process too, so its share (the TLS
//    records of each ping and pong) is counted: an upper bound. Goal for
//    the default: below 1 s per 10 minutes.
//
// Usage: live_reconnect [ROUNDS [IDLE_SECONDS]]     (default 10 and 60)
//
// Everything runs on loopback: the relay is a TLS WebSocket server with a CA
// made for the run, the sign-in is taken as done, nothing is printed. HOME,
// TEMP and TEMP_PATH point into a throwaway folder.

#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gui/main_window/app.hpp"
#include "gui/program/gui_program.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/live/signed_in_identity.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "bench/live_bench.hpp"
#include "support/qt_wait.hpp"
#include "support/refusing_port.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"
#include "tallyslip/system/config.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A dialog over `app`, connected and announced to `relay` as its client
// `client`; null when that does not happen.
gui::WebsocketDialog* connected_dialog(gui::App& app, TestRelay& relay, int client) {
    auto* dialog = new gui::WebsocketDialog(&app);
    dialog->show();
    dialog->connect();
    if (!wait_until([&] { return relay.client_count() > client && !relay.client(client).received.empty(); },
                    std::chrono::seconds(60))) {
        return nullptr;
    }
    return dialog;
}

void close_dialog(gui::WebsocketDialog* dialog, TestRelay& relay) {
    dialog->close();
    wait_until([&] { return relay.open_connections() == 0; }, std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (rounds <= 0 || idle_seconds <= 0) {
        std::fprintf(stderr, "usage: live_reconnect [ROUNDS [IDLE_SECONDS]]\n");
        return 2;
    }
    bench::prepare_live_bench_process();
    IsolatedEnv env;
    const bench::BenchRelayCa tls;
    RefusingPort no_printer;
    QApplication application(argc, argv);
    TestRelay relay(tls.relay_id);
    bench::start_signed_in_desktop(env, no_printer.address(), relay, tls);
    gui::App app(1106);
    app.show();

    // 1. Back after a restart.
    std::vector<double> back_ms;
    for (int round = 0; round < rounds; ++round) {
        const int first = relay.client_count();
        gui::WebsocketDialog* dialog = connected_dialog(app, relay, first);
        if (!dialog) {
            std::fprintf(stderr, "live_reconnect: the dialog never announced itself to the relay\n");
            return 1;
        }
        relay.stop();
        if (!wait_until([&] { return dialog->connection_state() == gui::live::State::waiting_to_reconnect; },
                        std::chrono::seconds(30))) {
            std::fprintf(stderr, "live_reconnect: the dialog did not notice the relay going away\n");
            return 1;
        }
        relay.listen_again();
        const Clock::time_point listening = Clock::now();
        if (!wait_until(
                [&] {
                    return relay.client_count() > first + 1 && relay.client(relay.client_count() - 1).first_received_at;
                },
                std::chrono::seconds(60))) {
            std::fprintf(stderr, "live_reconnect: no auth request after the relay came back\n");
            return 1;
        }
        back_ms.push_back(ms(*relay.client(relay.client_count() - 1).first_received_at - listening));
        close_dialog(dialog, relay);
    }
    std::sort(back_ms.begin(), back_ms.end());
    std::printf("relay listening again -> auth request, first back-off step (1 s +-20 %%), %d rounds:\n", rounds);
    std::printf("  min %.0f ms, median %.0f ms, max %.0f ms (goal: at most 1300 ms)\n", back_ms.front(),
                back_ms[back_ms.size() / 2], back_ms.back());

    // 2. The keep-alive's cost while idle.
    struct Case {
        const char* name;
        const char* ping_seconds;
    };
    const Case cases[] = {{"no pings (ping_seconds = 0)", "0"},
                          {"default (ping_seconds missing: 30)", ""},
                          {"a ping every second (ping_seconds = 1)", "1"}};
    std::printf("CPU time of the whole process, connected and idle for %d s (relay included):\n", idle_seconds);
    for (const Case& c : cases) {
        set_config_value("websocket", "ping_seconds", c.ping_seconds);
        gui::WebsocketDialog* dialog = connected_dialog(app, relay, relay.client_count());
        if (!dialog) {
            std::fprintf(stderr, "live_reconnect: the dialog never announced itself to the relay\n");
            return 1;
        }
        wait_until([] { return false; }, std::chrono::milliseconds(200));  // the connection's set-up done
        const int connections = relay.client_count();
        // Idle as the program would be: the event loop sleeps until
        // something happens, nothing polls.
        const double before = cpu_seconds();
        QEventLoop idle;
        QTimer::singleShot(std::chrono::seconds(idle_seconds), &idle, &QEventLoop::quit);
        idle.exec();
        const double used = cpu_seconds() - before;
        const bool stayed = relay.client_count() == connections && relay.open_connections() == 1;
        std::printf("  %-40s %.3f s, %.3f s per 10 min%s\n", c.name, used, used * 600.0 / idle_seconds,
                    stayed ? "" : " (the connection did not stay!)");
        close_dialog(dialog, relay);
    }
    return 0;
}
