#include "cli/cli_app.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "cli/cli_args.hpp"
#include "tallyslip/opener.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/log.hpp"
#include "tallyslip/startup.hpp"

namespace tallyslip::cli {
namespace {

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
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

int run(int argc, char** argv) {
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
    switch (parsed.action) {
        case ParseAction::help:
            write_all(stdout, help_text(prog));
            return 0;
        case ParseAction::version:
            write_all(stdout, version_text(prog));
            return 0;
        case ParseAction::error:
            write_all(stderr, usage_text(prog) + prog + ": error: " + parsed.error + "\n");
            return 2;
        case ParseAction::run:
            break;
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
        try {
            print_order(orders, save_to, opts.image_only, from, opts.order_number_to,
                        [&](std::size_t k, std::size_t n) { progress.show(k, n); });
        } catch (...) {
            progress.finish();
            return fail(failure_message(std::current_exception()));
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
