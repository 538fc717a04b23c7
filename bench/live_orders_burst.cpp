// live_orders_burst: a relay pushes COUNT orders as fast as it can to the
// live-order dialog, which prints them to the virtual printer. Reports the
// orders per second, the time from a message's arrival to the first raster
// byte at the printer (median and 99th percentile, both counted from the
// arrival and counted from the later of the arrival and the end of the
// previous order at the printer), and the longest stall of the event loop
// while the burst runs (a 1 ms timer on the event-loop thread).
//
// Usage: live_orders_burst [COUNT [SEED [equal|throttle=N]]]     (default 1000 1)
//
// The virtual printer runs with --background, at the lowest CPU priority: a
// real printer decodes and prints on a machine of its own, while on a small
// shared computer its page writing would otherwise take the second core just
// when the dialog renders the next order. "equal" runs it at the same
// priority as everything else, for comparison. "throttle=N" has the printer
// take at most N bytes a second and serve one connection at a time, as a
// real one does (250 mm/s of paper is about 144000), and compares the burst's time with the printer's own time
// for the same bytes.
//
// Everything runs on loopback: the relay is a TLS WebSocket server with a CA
// made for the run, the printer the virtual printer behind a small tap that
// notes when each receipt's first raster byte passes, the sign-in is taken
// as done. HOME, TEMP and TEMP_PATH point into a throwaway folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/gen_orders.hpp"
#include "gui/main_window/app.hpp"
#include "gui/program/gui_program.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/live/signed_in_identity.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "bench/live_bench.hpp"
#include "support/qt_wait.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/order/value.hpp"
#include "printer/test_printing_support.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Sits in front of the printer: forwards each connection to it and notes
// when the first raster command (GS v 0) of a receipt passes and when the
// sender has finished.
class PrinterTap {
public:
    struct Receipt {
        Clock::time_point first_raster{};
        Clock::time_point end{};
        bool raster = false;
        std::size_t bytes = 0;             // sent to the printer
        Clock::time_point printer_done{};  // the printer had read the last byte
    };

    explicit PrinterTap(int printer_port) : printer_port_(printer_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("the printer tap cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PrinterTap() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (std::thread& t : connections_) t.join();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Receipt> receipts() const {
        std::lock_guard lock(mutex_);
        return receipts_;
    }
    // For the event loop's polling, which must not copy them all each time.
    std::size_t receipt_count() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    static bool send_all(int fd, const std::uint8_t* data, ssize_t n) {
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t k = ::send(fd, data + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (k <= 0) return false;
            sent += k;
        }
        return true;
    }

    void serve() {
        while (!stop_) {
            int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            // A connection of its own each, so that a printer slow to read
            // one receipt never holds up accepting the next sender.
            std::lock_guard lock(mutex_);
            const std::size_t index = receipts_.size();
            receipts_.emplace_back();
            connections_.emplace_back([this, in, index] { forward(in, index); });
        }
    }

    // Forwards connection `in` as receipt `index`, in the order accepted.
    void forward(int in, std::size_t index) {
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(printer_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(in);
            ::close(out);
            return;
        }
        // Forwarded as the sender wrote it: without this, Nagle holds a
        // status request behind the receipt on the tap's own hop, which no
        // sender-to-printer path has (the driver sends without delay).
        const int on = 1;
        ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Receipt r;
        std::uint8_t buf[65536];
        std::uint8_t last[2] = {0, 0};
        // Both ways: the receipt to the printer, and the printer's answers
        // to the status requests before it back to the sender.
        pollfd fds[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        for (bool sending = true; sending || fds[1].fd >= 0;) {
            if (::poll(fds, 2, -1) < 0) break;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(out, buf, sizeof buf, 0);
                if (n > 0 && sending) send_all(in, buf, n);
                if (n <= 0) {
                    fds[1].fd = -1;  // the printer has read it all and closed
                    r.printer_done = Clock::now();
                }
            }
            if (!sending || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(in, buf, sizeof buf, 0);
            if (n <= 0) {
                // The sender is done: the printer reads the rest at its pace.
                r.end = Clock::now();
                sending = false;
                fds[0].fd = -1;
                ::shutdown(out, SHUT_WR);
                continue;
            }
            const auto now = Clock::now();
            r.bytes += static_cast<std::size_t>(n);
            if (!r.raster) {
                for (ssize_t i = 0; i < n; ++i) {
                    const std::uint8_t a = i >= 2 ? buf[i - 2] : i == 1 ? last[1] : last[0];
                    const std::uint8_t b = i >= 1 ? buf[i - 1] : last[1];
                    if (a == 0x1d && b == 0x76 && buf[i] == 0x30) {
                        r.raster = true;
                        r.first_raster = now;
                        break;
                    }
                }
                if (n >= 2) {
                    last[0] = buf[n - 2];
                    last[1] = buf[n - 1];
                } else {
                    last[0] = last[1];
                    last[1] = buf[0];
                }
            }
            if (!send_all(out, buf, n)) break;
        }
        if (r.end == Clock::time_point{}) r.end = Clock::now();
        if (r.printer_done == Clock::time_point{}) r.printer_done = Clock::now();
        ::close(in);
        ::close(out);
        std::lock_guard lock(mutex_);
        receipts_[index] = r;
        ++finished_;
    }

    int printer_port_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Receipt> receipts_;
    std::vector<std::thread> connections_;
    std::size_t finished_ = 0;  // receipts whose connections have ended both ways
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto k = static_cast<std::size_t>(std::max(0.0, std::ceil(p / 100.0 * v.size()) - 1));
    return v[std::min(k, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const std::string printer_mode = argc > 3 ? argv[3] : "";
    const bool printer_equal = printer_mode == "equal";
    // throttle=N: the printer takes at most N bytes a second, as a real one.
    const long throttle = printer_mode.rfind("throttle=", 0) == 0 ? std::atol(printer_mode.c_str() + 9) : 0;
    if (count <= 0 || (argc > 3 && !printer_equal && throttle <= 0)) {
        std::fprintf(stderr, "usage: live_orders_burst [COUNT [SEED [equal|throttle=BYTES_PER_SECOND]]]\n");
        return 2;
    }
    bench::prepare_live_bench_process();

    IsolatedEnv env;
    const bench::BenchRelayCa tls;
    std::vector<std::string> printer_args;
    if (!printer_equal) printer_args.push_back("--background");
    // A real printer also serves one connection at a time.
    if (throttle > 0)
        printer_args.insert(printer_args.end(), {"--throttle", std::to_string(throttle), "--connections", "1"});
    VirtualPrinterProcess printer(printer_args);
    PrinterTap tap(printer.port());
    QApplication application(argc, argv);
    TestRelay relay(tls.relay_id);
    bench::start_signed_in_desktop(env, tap.address(), relay, tls);

    // The messages, made before the clock starts.
    const Value orders = parse_json(bench::generate_orders_json(static_cast<std::size_t>(count), seed));
    std::vector<std::string> messages;
    for (const Value& order : orders.as_array()) {
        Object m;
        m.set("type", Value("chat"));
        m.set("data", Value(to_json(order)));
        messages.push_back(to_json(Value(std::move(m))));
    }

    gui::App app(1106);
    app.show();
    auto* dialog = new gui::WebsocketDialog(&app);
    dialog->show();
    dialog->connect();
    if (!wait_until([&] { return relay.client_count() == 1 && relay.client(0).received.size() == 1; })) {
        std::fprintf(stderr, "live_orders_burst: the dialog never announced itself to the relay\n");
        return 1;
    }

    // The event loop's heartbeat: the longest gap between two ticks.
    QElapsedTimer beat;
    qint64 longest_gap_ns = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        longest_gap_ns = std::max(longest_gap_ns, beat.nsecsElapsed());
        beat.restart();
    });

    std::size_t pages = 0;
    const auto drain = [&] {
        for (const auto& line : printer.available_lines()) pages += line.rfind("page-", 0) == 0;
    };
    beat.start();
    timer.start();
    const Clock::time_point sent_at = Clock::now();
    relay.send(0, messages);
    const bool done = wait_until(
        [&] {
            drain();
            return static_cast<int>(tap.receipt_count()) == count && dialog->order_number() == count + 1;
        },
        std::chrono::minutes(30));
    const Clock::time_point finished = Clock::now();
    timer.stop();
    wait_until(
        [&] {
            drain();
            return pages == static_cast<std::size_t>(count);
        },
        std::chrono::minutes(2));
    const auto receipts = tap.receipts();
    if (!done || pages != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "live_orders_burst: %zu of %d receipts reached the printer, %zu pages\n", receipts.size(),
                     count, pages);
        return 1;
    }

    std::vector<double> from_arrival, beyond_previous;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        from_arrival.push_back(ms(receipts[i].first_raster - sent_at));
        const Clock::time_point start = i == 0 ? sent_at : std::max(sent_at, receipts[i - 1].end);
        beyond_previous.push_back(ms(receipts[i].first_raster - start));
    }
    const double seconds = ms(receipts.back().end - sent_at) / 1000.0;
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 0) load[0] = -1;
    std::printf("orders: %d (seed %llu), all %zu pages printed; printer at %s priority\n", count,
                static_cast<unsigned long long>(seed), pages, printer_equal ? "equal" : "background");
    std::printf("throughput: %.1f orders/s (%.2f s from the burst to the last receipt's end)\n", count / seconds,
                seconds);
    std::printf(
        "arrival -> first raster byte, beyond the previous order's end: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
        percentile(beyond_previous, 50), percentile(beyond_previous, 99), percentile(beyond_previous, 100));
    std::printf("arrival -> first raster byte, queueing in the burst included: median %.1f ms, p99 %.1f ms\n",
                percentile(from_arrival, 50), percentile(from_arrival, 99));
    std::printf("longest event-loop stall during the burst: %.2f ms (%.1f s of burst)\n", longest_gap_ns / 1e6,
                ms(finished - sent_at) / 1000.0);
    if (throttle > 0) {
        std::size_t bytes = 0;
        for (const auto& r : receipts) bytes += r.bytes;
        const double own = static_cast<double>(bytes) / static_cast<double>(throttle);
        const double printing = ms(receipts.back().printer_done - sent_at) / 1000.0;
        std::printf(
            "printer at %ld bytes/s: its own time for these %zu bytes %.2f s; from the burst to its "
            "last byte read %.2f s = %.3f x\n",
            throttle, bytes, own, printing, printing / own);
    }
    std::printf("load average at the end: %.2f\n", load[0]);
    dialog->close();
    wait_until([&] { return relay.client(0).ended; }, std::chrono::seconds(30));
    return 0;
}
