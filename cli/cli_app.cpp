#include "cli/cli_app.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "cli/cli_args.hpp"
#include "tallyslip/system/opener.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/startup.hpp"

namespace tallyslip::cli {
namespace {

// False when the text did not all reach the stream (a full disk, a closed
// pipe), so that output lost is not reported as success.
bool write_all(std::FILE* stream, const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return std::fflush(stream) == 0 && written && !std::ferror(stream);
}

// "receipt 3 (order 1234), receipt 7 (order 99)"; the first few only, a
// failing printer must not fill the terminal.
std::string receipt_list(const std::vector<std::string>& receipts) {
    constexpr std::size_t shown = 5;
    std::string list;
    for (std::size_t i = 0; i < receipts.size() && i < shown; ++i) list += (i ? ", " : "") + receipts[i];
    if (receipts.size() > shown) list += " and " + std::to_string(receipts.size() - shown) + " more";
    return list;
}

// One line on the error output, rewritten in place for every receipt. Only
// for a person watching a terminal: logs and pipes never see it.
class ProgressLine {
public:
    ProgressLine() : enabled_(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { finish(); }

    void show(std::size_t k, std::size_t n) {
        if (!enabled_) return;
        write_all(stderr, "\rreceipt " + std::to_string(k) + " of " + std::to_string(n));
        shown_ = true;
    }
    // Ends the line so whatever follows starts on a fresh one.
    void finish() {
        if (shown_) write_all(stderr, "\n");
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
};

// SIGINT and SIGTERM end the program at once, but not before the printer
// connection is aborted (so the receipt stops printing now instead of after
// the queue drains), the log names the receipt cut short and the temporary
// files are gone. The handler only passes the signal to a thread of its own,
// where that work is allowed. Status 128 + the signal's number, as a shell
// reports a program killed by it.
class SignalWatch {
public:
    SignalWatch() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        g_write_end = pipe_[1];
        thread_ = std::thread([read_end = pipe_[0]] {
            unsigned char signal_number = 0;
            ssize_t n;
            while ((n = ::read(read_end, &signal_number, 1)) < 0 && errno == EINTR) {
            }
            if (n != 1 || signal_number == 0) return;  // the program is ending by itself
            // The log line and the clean-up get a few seconds: a log that
            // takes no more (a writer stuck on it holds its lock) must not
            // keep the program from ending.
            std::thread([signal_number] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                ::_exit(128 + signal_number);
            }).detach();
            stop_batch_on_signal(signal_number);
            ::_exit(128 + signal_number);
        });
        struct sigaction action {};
        action.sa_handler = &SignalWatch::on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int s : {SIGINT, SIGTERM}) ::sigaction(s, &action, &previous_[s == SIGINT ? 0 : 1]);
    }
    ~SignalWatch() {
        if (!thread_.joinable()) return;
        ::sigaction(SIGINT, &previous_[0], nullptr);
        ::sigaction(SIGTERM, &previous_[1], nullptr);
        const unsigned char done = 0;
        while (::write(pipe_[1], &done, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        g_write_end = -1;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    static void on_signal(int signal_number) {
        const int saved = errno;
        const unsigned char byte = static_cast<unsigned char>(signal_number);
        if (g_write_end >= 0) (void)!::write(g_write_end, &byte, 1);
        errno = saved;
    }

    static inline volatile std::sig_atomic_t g_write_end = -1;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
    struct sigaction previous_[2]{};
};

int run(int argc, char** argv) {
    const SignalWatch signals;
    const std::string prog = program_name(argc > 0 ? argv[0] : nullptr);
    auto fail = [&](const std::string& message) {
        write_all(stderr, prog + ": error: " + message + "\n");
        return 1;
    };

    try {
        start_core();
    } catch (...) {
        return fail("cannot start: " + failure_message(std::current_exception()));
    }

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ParseResult parsed = parse_command_line(args);
    auto answer = [&](const std::string& text) {
        if (write_all(stdout, text)) return 0;
        return fail(std::string("cannot write to standard output: ") + std::strerror(errno));
    };
    switch (parsed.action) {
    case ParseAction::help: return answer(help_text(prog));
    case ParseAction::version: return answer(version_text(prog));
    case ParseAction::error: write_all(stderr, usage_text(prog) + prog + ": error: " + parsed.error + "\n"); return 2;
    case ParseAction::run: break;
    }

    const CliOptions& opts = parsed.options;
    const std::string save_to = opts.save_to.value_or(default_save_to());
    // The operator counts orders from 1 and names the last one to take; the
    // batch wants the 0-based first position and the position just past the
    // last, which is that same number.
    const long long from = opts.order_number_from.value_or(1) - 1;

    if (!opts.file.empty()) {
        Value orders;
        try {
            orders = load_order_file(opts.file);
        } catch (const std::system_error& e) {
            return fail(e.what());  // already names the file and the system's reason
        } catch (...) {
            return fail("cannot read " + opts.file + ": " + failure_message(std::current_exception()));
        }
        ProgressLine progress;
        BatchResult result;
        try {
            result = print_order(orders, save_to, opts.image_only, from, opts.order_number_to,
                                 [&](std::size_t k, std::size_t n) { progress.show(k, n); });
        } catch (...) {
            progress.finish();
            return fail(failure_message(std::current_exception()));
        }
        progress.finish();
        if (result.not_printed > 0) {
            // Printing failures do not end the run, but the operator must
            // learn that receipts are missing without reading the log.
            const auto log_file = get_config_value("general", "log_file");
            write_all(stderr, prog + ": " + std::to_string(result.not_printed) + " of " +
                                  std::to_string(result.receipts) + " receipts did not print (" +
                                  receipt_list(result.not_printed_receipts) + "); see the log file " +
                                  log_file.value_or("(none)") + "\n");
        }
    }

    if (opts.image_only) open_folder(save_to);
    return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: error: %s\n", program_name(argc > 0 ? argv[0] : nullptr).c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: error: unknown failure\n", program_name(argc > 0 ? argv[0] : nullptr).c_str());
    }
    return 1;
}

}  // namespace tallyslip::cli
