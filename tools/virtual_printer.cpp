// virtual-printer: a receipt printer for machines without one. It listens on
// the loopback interface only, reads raw ESC/POS as a network printer would
// (one connection per receipt, several at once), answers status requests,
// and writes the paper as one PNG per cut into a folder. For fault tests it
// can refuse connections, stop reading after some bytes, drop the
// connection, read slowly, or run out of paper.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tallyslip/system/allocator_tuning.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tools/escpos_parser.hpp"
#include "tools/virtual_paper.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;
using namespace tallyslip::vprinter;

namespace {

const char* const USAGE =
    "usage: virtual-printer [--port N] [--out DIR] [--width DOTS] [--font PATH]\n"
    "                       [--once] [--refuse] [--stall-after BYTES] [--stall-seconds S]\n"
    "                       [--drop-after BYTES] [--throttle BYTES_PER_SECOND]\n"
    "                       [--idle-seconds S] [--connections N] [--background]\n"
    "                       [--status STATE] [--paper-out-after PAGES]\n"
    "                       [--paper-out-after-rows ROWS] [--discard-while-out]\n"
    "\n"
    "Listens on 127.0.0.1 (port 9100 by default; 0 picks a free port) for raw\n"
    "ESC/POS and writes one PNG per paper cut into DIR (default: ./paper):\n"
    "page-0001.png, page-0002.png, ... Printed paper left without a cut when a\n"
    "connection ends is written as page-NNNN-uncut.png. A page never grows past\n"
    "20000 rows (2.5 m): longer paper is written as page-NNNN-continued.png\n"
    "pages followed by the rest, and blank paper past that bound is reported,\n"
    "not written. Up to 4 connections are served at once (each prints once the\n"
    "earlier ones have printed what they were sent), each dropped after\n"
    "--idle-seconds without data. One line per page and per connection goes\n"
    "to standard output; commands that are not understood are reported on\n"
    "standard error and skipped.\n"
    "\n"
    "  --port N           TCP port on 127.0.0.1 (default 9100)\n"
    "  --out DIR          folder for the pages, created if missing\n"
    "  --width DOTS       printable width of the paper (default 576)\n"
    "  --font PATH        font for text commands (default: the receipt font)\n"
    "  --once             exit after the first connection\n"
    "  --refuse           hold the port but refuse every connection\n"
    "  --stall-after N    stop reading after N bytes of each connection, until the\n"
    "                     sender gives up or --stall-seconds (default 60) pass\n"
    "  --drop-after N     reset each connection after reading N bytes\n"
    "  --throttle N       read at most N bytes per second from each connection,\n"
    "                     as a slow printer would\n"
    "  --idle-seconds S   close a connection that sends nothing for S seconds\n"
    "                     (default 30; 0: never)\n"
    "  --connections N    serve at most N connections at once (1 to 4, default 4);\n"
    "                     1 is most network receipt printers: a second sender\n"
    "                     waits, unanswered, until the first has closed\n"
    "  --background       run at the lowest CPU priority (SCHED_IDLE): a printer is\n"
    "                     a machine of its own, so when it shares a computer with\n"
    "                     the program under measurement it takes only idle time\n"
    "  --status STATE     the printer's state at start: ready (the default),\n"
    "                     near-end (prints, but reports its paper near the end),\n"
    "                     paper-out, cover-open or off-line\n"
    "  --paper-out-after PAGES\n"
    "                     run out of paper once PAGES pages have been cut\n"
    "  --paper-out-after-rows ROWS\n"
    "                     run out of paper once ROWS rows of raster have been\n"
    "                     printed, in the middle of a receipt if it falls there\n"
    "  --discard-while-out\n"
    "                     while it cannot print, throw away what it is sent, as\n"
    "                     some printers do, instead of holding the connection:\n"
    "                     the paper of a receipt cut short is left uncut\n"
    "\n"
    "Status: the printer answers the real-time status requests DLE EOT 1, 2, 3\n"
    "and 4 at once, with its state. Signals change the state: SIGUSR1 makes the\n"
    "paper run out, SIGUSR2 puts paper back (and closes the cover and brings the\n"
    "printer back on-line). Each change is a line \"status: paper out\" (or\n"
    "ready, paper near its end, cover open, off-line) on standard output.\n"
    "While out of paper, with the cover open or off-line, the printer prints\n"
    "nothing and keeps what it was sent: a connection that sends something to\n"
    "print is held (\"connection N held: paper out\") and the printer reads no\n"
    "more of it: a receipt small enough for the network buffers is taken in\n"
    "full, a larger one stalls its sender. Once the printer is ready again,\n"
    "held connections go on where they stopped, in the order they came\n"
    "(\"connection N resumed\"). Status requests on other connections are\n"
    "answered meanwhile. A held connection that its sender resets, giving up\n"
    "on the receipt, is dropped with the rest of its data, so nothing of an\n"
    "abandoned receipt prints late; what was printed before the paper ran out\n"
    "stays on its page.\n";

constexpr int MAX_CONNECTIONS = 4;  // the most --connections allows

// What the printer reports and whether it prints.
enum class Condition { Ready, NearEnd, PaperOut, CoverOpen, Offline };

struct ConditionName {
    Condition condition;
    const char* option;  // for --status
    const char* text;    // for the "status:" and "held:" lines
};

constexpr ConditionName CONDITION_NAMES[] = {
    {Condition::Ready, "ready", "ready"},
    {Condition::NearEnd, "near-end", "paper near its end"},
    {Condition::PaperOut, "paper-out", "paper out"},
    {Condition::CoverOpen, "cover-open", "cover open"},
    {Condition::Offline, "off-line", "off-line"},
};

const char* condition_text(Condition c) {
    for (const auto& n : CONDITION_NAMES) {
        if (n.condition == c) return n.text;
    }
    return "?";
}

bool prints(Condition c) { return c == Condition::Ready || c == Condition::NearEnd; }

// The answer to DLE EOT n, as a printer in this condition gives it; nothing
// for the requests that printers ignore.
std::optional<std::uint8_t> status_answer(Condition c, int n) {
    std::uint8_t b = 0x12;  // the bits of every status byte
    switch (n) {
    case 1:  // printer
        if (!prints(c)) b |= 0x08;
        return b;
    case 2:  // off-line cause
        if (c == Condition::CoverOpen) b |= 0x04;
        if (c == Condition::PaperOut) b |= 0x20;
        if (c == Condition::Offline) b |= 0x40;
        return b;
    case 3:  // error cause: off-line here is an error that clears by itself
        if (c == Condition::Offline) b |= 0x40;
        return b;
    case 4:  // roll paper sensor: near its end, and past it
        if (c == Condition::NearEnd || c == Condition::PaperOut) b |= 0x0c;
        if (c == Condition::PaperOut) b |= 0x60;
        return b;
    default: return std::nullopt;
    }
}

struct Config {
    int port = 9100;
    fs::path out = "paper";
    int width = 576;
    std::optional<std::string> font;
    bool once = false;
    bool refuse = false;
    std::optional<size_t> stall_after;
    int stall_seconds = 60;
    std::optional<size_t> drop_after;
    std::optional<long long> throttle;  // bytes per second
    int idle_seconds = 30;
    int connections = MAX_CONNECTIONS;
    bool background = false;
    Condition condition = Condition::Ready;
    std::optional<long long> paper_out_after;  // cut pages
    std::optional<long long> paper_out_after_rows;
    bool discard_while_out = false;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "virtual-printer: %s\n\n%s", message.c_str(), USAGE);
    std::exit(2);
}

long long number_arg(std::string_view name, const char* value, long long lo, long long hi) {
    if (!value) usage_error(std::string(name) + " needs a value");
    long long v = 0;
    std::string_view text(value);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
        usage_error(std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not \"" + std::string(text) + "\"");
    }
    return v;
}

Config parse_args(int argc, char** argv) {
    Config c;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (a == "--port") {
            c.port = static_cast<int>(number_arg(a, next, 0, 65535));
            ++i;
        } else if (a == "--out") {
            if (!next) usage_error("--out needs a folder");
            c.out = next;
            ++i;
        } else if (a == "--width") {
            c.width = static_cast<int>(number_arg(a, next, 8, 4096));
            ++i;
        } else if (a == "--font") {
            if (!next) usage_error("--font needs a path");
            c.font = next;
            ++i;
        } else if (a == "--once") {
            c.once = true;
        } else if (a == "--refuse") {
            c.refuse = true;
        } else if (a == "--stall-after") {
            c.stall_after = static_cast<size_t>(number_arg(a, next, 0, 1LL << 40));
            ++i;
        } else if (a == "--stall-seconds") {
            c.stall_seconds = static_cast<int>(number_arg(a, next, 0, 86400));
            ++i;
        } else if (a == "--drop-after") {
            c.drop_after = static_cast<size_t>(number_arg(a, next, 0, 1LL << 40));
            ++i;
        } else if (a == "--throttle") {
            c.throttle = number_arg(a, next, 1, 1LL << 30);
            ++i;
        } else if (a == "--idle-seconds") {
            c.idle_seconds = static_cast<int>(number_arg(a, next, 0, 86400));
            ++i;
        } else if (a == "--connections") {
            c.connections = static_cast<int>(number_arg(a, next, 1, MAX_CONNECTIONS));
            ++i;
        } else if (a == "--background") {
            c.background = true;
        } else if (a == "--status") {
            if (!next) usage_error("--status needs a state");
            const auto* known =
                std::find_if(std::begin(CONDITION_NAMES), std::end(CONDITION_NAMES),
                             [&](const ConditionName& n) { return std::string_view(n.option) == next; });
            if (known == std::end(CONDITION_NAMES)) {
                usage_error("--status must be ready, near-end, paper-out, cover-open or off-line, not \"" +
                            std::string(next) + "\"");
            }
            c.condition = known->condition;
            ++i;
        } else if (a == "--paper-out-after") {
            c.paper_out_after = number_arg(a, next, 1, 1LL << 30);
            ++i;
        } else if (a == "--paper-out-after-rows") {
            c.paper_out_after_rows = number_arg(a, next, 1, 1LL << 40);
            ++i;
        } else if (a == "--discard-while-out") {
            c.discard_while_out = true;
        } else {
            usage_error("unknown argument \"" + std::string(a) + "\"");
        }
    }
    if (c.stall_after && c.drop_after) usage_error("--stall-after and --drop-after exclude each other");
    return c;
}

std::mutex g_output_mutex;

// One whole line, never mixed with another connection's.
void say(const std::string& line) {
    std::lock_guard lock(g_output_mutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void complain(const std::string& line) {
    std::lock_guard lock(g_output_mutex);
    std::fprintf(stderr, "virtual-printer: %s\n", line.c_str());
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "virtual-printer: %s\n", message.c_str());
    std::exit(1);
}

// Numbers continue after the pages already in the folder, so that nothing
// printed earlier is overwritten.
int first_free_page_number(const fs::path& dir) {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("page-", 0) != 0 || name.size() < 9) continue;
        int n = 0;
        auto [end, ec] = std::from_chars(name.data() + 5, name.data() + name.size(), n);
        if (ec == std::errc() && end != name.data() + 5) highest = std::max(highest, n);
    }
    return highest + 1;
}

// Thrown out of the paper of a connection held for paper when its sender
// gives up on it.
struct Abandoned {};

// The connections being served, and the printer's condition, which decides
// when they may print. At most a few connections at once, so that no more
// than a few papers are in memory; further senders wait in the listen queue.
// A connection is served at once, so that its status requests are answered
// in real time, as a printer answers them whatever it is busy with; it puts
// something on paper only once every earlier one has printed what it was
// sent so far: a sender that waits for its data to be taken and closes
// before the next one connects gets its pages first, as from a real printer,
// while a connection that sends nothing does not hold anyone up. A
// connection held for paper does not hold up a new one either; it prints
// after the held one all the same.
class Connections {
public:
    Connections(Condition condition, int most) : most_(most), condition_(condition) {}

    // Waits until there is room for one more connection. Held connections
    // take none: whoever asks for the status meanwhile gets an answer.
    void take_place() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return std::count_if(live_.begin(), live_.end(), [](const auto& l) { return !l.second.held; }) < most_;
        });
    }

    // Counts `number` (reading `fd`) in.
    void start(int number, int fd) {
        std::lock_guard lock(mutex_);
        live_[number] = Live{fd};
    }

    void set_busy(int number, bool busy) {
        {
            std::lock_guard lock(mutex_);
            live_[number].busy = busy;
        }
        changed_.notify_all();
    }
    // The stream has ended; its socket is about to close.
    void ending(int number) {
        std::lock_guard lock(mutex_);
        live_[number].ending = true;
    }
    void ended(int number) {
        {
            std::lock_guard lock(mutex_);
            live_.erase(number);
        }
        changed_.notify_all();
    }

    Condition condition() {
        std::lock_guard lock(mutex_);
        return condition_;
    }
    // One more page cut; the paper runs out once, when the pages cut reach
    // `runs_out_at`.
    void page_cut(std::optional<long long> runs_out_at) {
        bool out = false;
        {
            std::lock_guard lock(mutex_);
            ++pages_cut_;
            out = runs_out_at && pages_cut_ == *runs_out_at;
        }
        if (out) set_condition(Condition::PaperOut);
    }
    // `rows` more rows of raster on paper; the paper runs out once, when the
    // rows printed reach `runs_out_at`.
    void rows_printed(long long rows, std::optional<long long> runs_out_at) {
        bool out = false;
        {
            std::lock_guard lock(mutex_);
            rows_ += rows;
            out = runs_out_at && !ran_out_ && rows_ >= *runs_out_at;
            ran_out_ = ran_out_ || out;
        }
        if (out) set_condition(Condition::PaperOut);
    }
    // Says the change on standard output, in order with the holds it causes.
    void set_condition(Condition condition) {
        {
            std::lock_guard lock(mutex_);
            if (condition == condition_) return;
            condition_ = condition;
            say(std::string("status: ") + condition_text(condition));
        }
        changed_.notify_all();
    }

    // Called by connection `number` (reading `fd`) before it puts anything
    // on paper: waits while the printer cannot print, and until every earlier
    // connection has printed what it was sent. Throws Abandoned when the
    // sender resets the connection while it is held.
    void wait_to_print(int number, int fd) {
        std::unique_lock lock(mutex_);
        bool held = false;
        for (;;) {
            const bool printable = prints(condition_);
            if (printable && earlier_quiet(number)) break;
            if (!printable && !held) {
                held = true;
                live_[number].held = true;
                say("connection " + std::to_string(number) + " held: " + condition_text(condition_));
                changed_.notify_all();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            if (held && reset_by_sender(fd)) {
                live_[number].held = false;
                changed_.notify_all();
                throw Abandoned{};
            }
        }
        if (held) {
            live_[number].held = false;
            say("connection " + std::to_string(number) + " resumed");
            changed_.notify_all();
        }
    }

private:
    struct Live {
        int fd = -1;
        bool busy = false;
        bool ending = false;
        bool held = false;  // waiting for the printer to be ready
    };

    // Neither printing nor with data (or its end) left to read.
    static bool quiet(const Live& c) {
        if (c.busy || c.ending || c.held) return false;
        pollfd p{c.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) <= 0;
    }

    bool earlier_quiet(int number) const {
        for (const auto& [n, c] : live_) {
            if (n < number && !quiet(c)) return false;
        }
        return true;
    }

    // A reset (the sender gave up) rather than an orderly close, after which
    // what the sender handed over is still owed to it.
    static bool reset_by_sender(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Live> live_;
    const int most_;  // connections served at once
    Condition condition_;
    long long rows_ = 0;
    bool ran_out_ = false;
    long long pages_cut_ = 0;
};

// The paper of one connection: prints only when the printer can, and
// answers status requests on the connection at once.
class ConnectionPaper : public VirtualPaper {
public:
    ConnectionPaper(Options options, PageHandler on_page, ReportHandler on_report, Connections& connections,
                    const Config& config, int number, int fd)
        : VirtualPaper(std::move(options), std::move(on_page), std::move(on_report)),
          connections_(connections),
          config_(config),
          number_(number),
          fd_(fd) {}

    void status_request(int n) override {
        if (auto answer = status_answer(connections_.condition(), n)) {
            // A sender that has gone does not need the answer.
            (void)::send(fd_, &*answer, 1, MSG_NOSIGNAL);
        }
    }

    void text(std::string_view bytes) override {
        if (!before_printing()) return;
        VirtualPaper::text(bytes);
    }
    void line_feed() override {
        if (!before_printing()) return;
        VirtualPaper::line_feed();
    }
    void feed_lines(int n) override {
        if (!before_printing()) return;
        VirtualPaper::feed_lines(n);
    }
    void feed_dots(int n) override {
        if (!before_printing()) return;
        VirtualPaper::feed_dots(n);
    }
    void raster(int width_bytes, int height, int mode, std::span<const std::uint8_t> data) override {
        if (!before_printing()) return;
        VirtualPaper::raster(width_bytes, height, mode, data);
        connections_.rows_printed(height, config_.paper_out_after_rows);
    }
    void qr_print() override {
        if (!before_printing()) return;
        VirtualPaper::qr_print();
    }
    void cut(bool full, int feed) override {
        if (!before_printing()) return;
        // The paper runs out at the cut, so the next page is the first held;
        // a status request right after the cut already hears of it.
        connections_.page_cut(config_.paper_out_after);
        VirtualPaper::cut(full, feed);
    }

private:
    // False when what comes is thrown away: a printer that discards what it
    // is sent while it cannot print.
    bool before_printing() {
        if (config_.discard_while_out && !prints(connections_.condition())) return false;
        connections_.wait_to_print(number_, fd_);
        return true;
    }

    Connections& connections_;
    const Config& config_;
    int number_;
    int fd_;
};

// Runs one job at a time on a thread that lives as long as the printer,
// while the caller waits for it. Pages are written there rather than on the
// connection's own short-lived thread: the PNG encoder keeps its scratch
// memory per thread, and making it afresh for every receipt cost more than
// writing the receipt.
class PageThread {
public:
    PageThread() : thread_([this] { run(); }) {}
    ~PageThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    PageThread(const PageThread&) = delete;
    PageThread& operator=(const PageThread&) = delete;

    // Queues `job`; the future is ready once it has run.
    std::future<void> post_job(std::function<void()> job) {
        std::packaged_task<void()> task(std::move(job));
        std::future<void> done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        ready_.notify_one();
        return done;
    }

private:
    void run() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                task = std::move(jobs_.front());
                jobs_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

class Printer {
public:
    Printer(const Config& config, Connections& connections) : config_(config), connections_(connections) {
        fs::create_directories(config_.out);
        next_page_ = first_free_page_number(config_.out);
        font_ = config_.font ? *config_.font : std::string();
        if (!config_.font) {
            try {
                font_ = default_font_path();
            } catch (const std::exception& e) {
                complain(std::string("no receipt font (") + e.what() + "); text prints as boxes");
            }
        }
    }

    void serve(int fd, int number) {
        size_t reports = 0;
        // A page is written while the connection reads on, so that a status
        // request after a cut is answered at once, as a printer answers it
        // whatever it is busy with; the one before is waited for first, so a
        // connection has at most one page on its way.
        std::future<void> page_written;
        const auto finish_page = [&] {
            if (page_written.valid()) page_written.get();
        };
        ConnectionPaper paper(
            VirtualPaper::Options{config_.width, font_},
            [&](Page&& page) {
                finish_page();
                auto shared = std::make_shared<const Page>(std::move(page));
                page_written = page_thread_.post_job([this, shared] { write_page(*shared); });
            },
            [&](const std::string& what) {
                // A stream of garbage must not flood the terminal.
                if (++reports <= 50) complain("connection " + std::to_string(number) + ": " + what);
                else if (reports == 51)
                    complain("connection " + std::to_string(number) + ": further reports suppressed");
            },
            connections_, config_, number, fd);
        EscposParser parser(paper);
        std::vector<std::uint8_t> buf(65536);
        size_t total = 0;
        std::string ending = "closed by the sender";
        bool abandoned = false;
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            size_t want = buf.size();
            std::optional<size_t> limit = config_.stall_after ? config_.stall_after : config_.drop_after;
            if (limit) {
                if (total >= *limit) break;
                want = std::min(want, *limit - total);
            }
            if (config_.throttle) {
                // Small bites, each taken no earlier than the rate allows.
                want = std::min(want, static_cast<size_t>(std::max<long long>(1, *config_.throttle / 20)));
                std::this_thread::sleep_until(
                    started + std::chrono::microseconds(static_cast<long long>(total) * 1000000 / *config_.throttle));
            }
            if (config_.idle_seconds > 0 && !wait_for_data(fd)) {
                ending = "idle for " + std::to_string(config_.idle_seconds) + " s, closed";
                break;
            }
            connections_.set_busy(number, true);
            ssize_t n = ::recv(fd, buf.data(), want, 0);
            if (n < 0 && errno == EINTR) {
                connections_.set_busy(number, false);
                continue;
            }
            if (n < 0) {
                ending = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            total += static_cast<size_t>(n);
            try {
                parser.feed(std::span<const std::uint8_t>(buf.data(), static_cast<size_t>(n)));
            } catch (const Abandoned&) {
                abandoned = true;
                ending = "reset by the sender while held";
                break;
            }
            connections_.set_busy(number, false);
        }
        connections_.set_busy(number, true);
        if (config_.stall_after && total >= *config_.stall_after) {
            ending = "closed after a stall";
            say("connection " + std::to_string(number) + " stalled after " + std::to_string(total) + " bytes");
            stall(fd);
        } else if (config_.drop_after && total >= *config_.drop_after) {
            ending = "dropped";
            linger reset{1, 0};  // close with a reset, as a printer losing power would look
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        // The rest of an abandoned receipt is dropped, not reported.
        if (!abandoned) parser.finish();
        paper.end_of_stream();
        finish_page();
        connections_.ending(number);
        ::close(fd);
        say("connection " + std::to_string(number) + " " + ending + " after " + std::to_string(total) + " bytes");
        connections_.ended(number);
    }

private:
    // False when nothing arrives (not even the end) within the idle time.
    bool wait_for_data(int fd) {
        pollfd p{fd, POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config_.idle_seconds);
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (n > 0) return true;
            if (n == 0) return false;
            if (errno != EINTR) return true;  // let recv report it
        }
    }

    // Reads nothing more until the sender goes away or the time is up.
    void stall(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        for (int waited = 0; waited < config_.stall_seconds * 10; ++waited) {
            p.revents = 0;
            int n = ::poll(&p, 1, 100);
            if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        }
    }

    // One page at a time, so numbers stay in order.
    // Runs on the page thread only, one page at a time.
    void write_page(const Page& page) { print_page(page); }

    void print_page(const Page& page) {
        char name[64];
        std::snprintf(name, sizeof name,
                      page.continued ? "page-%04d-continued.png"
                      : page.cut     ? "page-%04d.png"
                                     : "page-%04d-uncut.png",
                      next_page_++);
        try {
            write_png((config_.out / name).string(), page.to_image());
        } catch (const std::exception& e) {
            complain(std::string("cannot write ") + name + ": " + e.what());
            return;
        }
        say(std::string(name) + " " + std::to_string(page.width) + "x" + std::to_string(page.height) +
            (page.continued ? " (longer than " + std::to_string(VirtualPaper::MAX_PAGE_ROWS) +
                                  " rows: the paper goes on on the next page)"
             : page.cut ? ""
                        : " (connection ended before a cut)"));
    }

    const Config& config_;
    Connections& connections_;
    std::string font_;
    PageThread page_thread_;
    int next_page_ = 1;
};

// Turns SIGUSR1 into paper out and SIGUSR2 into ready, for as long as the
// program runs. The signals are blocked in every thread and taken here, so
// that the change can wake the held connections.
void watch_signals(Connections& connections, sigset_t signals) {
    std::thread([&connections, signals] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&signals, &signal) != 0) continue;
            connections.set_condition(signal == SIGUSR1 ? Condition::PaperOut : Condition::Ready);
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    Config config = parse_args(argc, argv);
    // Before any thread starts, so that every thread inherits the mask.
    sigset_t state_signals;
    sigemptyset(&state_signals);
    sigaddset(&state_signals, SIGUSR1);
    sigaddset(&state_signals, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &state_signals, nullptr);
    if (config.background) {
        // Before any thread starts: they all inherit it.
        const sched_param lowest{};
        if (::sched_setscheduler(0, SCHED_IDLE, &lowest) != 0)
            die(std::string("cannot lower the priority to SCHED_IDLE: ") + std::strerror(errno));
    }
    std::signal(SIGPIPE, SIG_IGN);
    keep_freed_memory_for_reuse();  // a page is a canvas of megabytes, freed after each

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die(std::string("cannot open a socket: ") + std::strerror(errno));
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (config.stall_after || config.drop_after || config.throttle) {
        // A small receive window makes the sender feel the stall, the drop or
        // the slow reading at once instead of after megabytes of socket buffers.
        int small = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(config.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        die("cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": " + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    if (config.refuse) {
        // Bound but not listening: every connection attempt is refused, and
        // no other program can take the port meanwhile.
        say("refusing connections on 127.0.0.1:" + std::to_string(port));
        for (;;) ::pause();
    }

    Connections connections(config.condition, config.connections);
    watch_signals(connections, state_signals);
    std::optional<Printer> printer;
    try {
        printer.emplace(config, connections);
    } catch (const std::exception& e) {
        die("cannot use the folder " + config.out.string() + ": " + e.what());
    }
    // Senders beyond the few served at once wait here; a full queue would
    // drop their connection requests, which the sender then repeats only
    // after a second.
    if (::listen(listener, SOMAXCONN) != 0) die(std::string("cannot listen: ") + std::strerror(errno));
    say("listening on 127.0.0.1:" + std::to_string(port) + ", pages go to " + config.out.string());

    for (int number = 1;; ++number) {
        connections.take_place();
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                --number;
                continue;
            }
            die(std::string("cannot accept: ") + std::strerror(errno));
        }
        connections.start(number, fd);
        say("connection " + std::to_string(number) + " opened");
        if (config.once) {
            printer->serve(fd, number);
            break;
        }
        std::thread([&printer, fd, number] { printer->serve(fd, number); }).detach();
    }
    ::close(listener);
    return 0;
}
