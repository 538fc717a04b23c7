#pragma once

// Helpers of the printing tests: the real virtual printer as a child process
// on a free loopback port, a transport that records what a printer would
// receive, and the expected paper of an image.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "tallyslip/printer/escpos.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/printer/transport.hpp"

extern char** environ;

namespace tallyslip {
// Failures name a printer state instead of showing its bytes.
inline void PrintTo(PrinterState state, std::ostream* os) { *os << printer_state_text(state); }
}  // namespace tallyslip

namespace tallyslip::testing {

inline std::filesystem::path virtual_printer_program() {
    return std::filesystem::path(TALLYSLIP_BINARY_DIR) / "tools" / "virtual-printer";
}

// The virtual printer, started with --port 0 so that tests can run side by
// side; killed when the object goes.
class VirtualPrinterProcess {
public:
    // How long any one wait for the printer may take before the test fails
    // instead of hanging; no test relies on it being short.
    static constexpr int WAIT_LIMIT_MS = 60000;

    explicit VirtualPrinterProcess(std::vector<std::string> extra_args = {}) : dir_("vprinter") {
        out_dir_ = dir_.path() / "paper";
        stderr_file_ = dir_.path() / "stderr.txt";
        std::vector<std::string> args = {virtual_printer_program().string(), "--port", "0", "--out", out_dir_.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        out_fd_ = out[0];
        std::string first = next_line();
        auto colon = first.find("127.0.0.1:");
        if (colon == std::string::npos) throw std::runtime_error("unexpected first line: " + first);
        port_ = std::stoi(first.substr(colon + 10));
    }

    ~VirtualPrinterProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // SIGUSR1 runs it out of paper, SIGUSR2 puts paper back.
    void signal(int signal_number) const { ::kill(pid_, signal_number); }
    const std::filesystem::path& out_dir() const { return out_dir_; }

    // The next line of standard output; throws when the printer says nothing
    // within the wait limit or has ended.
    std::string next_line() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                return line;
            }
            pollfd p{out_fd_, POLLIN, 0};
            int n = ::poll(&p, 1, WAIT_LIMIT_MS);
            if (n <= 0) throw std::runtime_error("the virtual printer said nothing more; so far:\n" + transcript());
            char buf[4096];
            ssize_t got = ::read(out_fd_, buf, sizeof buf);
            if (got <= 0) throw std::runtime_error("the virtual printer ended; so far:\n" + transcript());
            buffer_.append(buf, static_cast<size_t>(got));
        }
    }

    // The complete lines written since the last read, without waiting: for
    // a test whose thread must keep doing other work (an event loop) while
    // the printer prints, so that its output pipe never fills up.
    std::vector<std::string> available_lines() {
        std::vector<std::string> got;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                got.push_back(buffer_.substr(0, nl));
                lines_.push_back(got.back());
                buffer_.erase(0, nl + 1);
                continue;
            }
            pollfd p{out_fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return got;
            char buf[4096];
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n <= 0) return got;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    // The pages cut so far, as far as its output has told, read without
    // waiting (available_lines).
    int pages_cut() {
        available_lines();
        return static_cast<int>(
            std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) { return l.rfind("page-", 0) == 0; }));
    }

    // Waits until the printer has told of `count` pages (it names each page
    // once its file is complete), then gives the page files: a client that
    // has ended may have left the printer still taking in its last receipt.
    std::vector<std::string> page_files_once(int count) {
        while (pages_cut() < count) next_line();
        return page_files();
    }

    // Reads lines up to and including the first that starts with `prefix`;
    // gives all lines read, that one last.
    std::vector<std::string> lines_until(const std::string& prefix) {
        std::vector<std::string> got;
        for (;;) {
            got.push_back(next_line());
            if (got.back().rfind(prefix, 0) == 0) return got;
        }
    }

    // Reads up to the end of the next connection ("connection N ... after").
    std::vector<std::string> until_connection_end() {
        std::vector<std::string> got;
        for (;;) {
            got.push_back(next_line());
            const std::string& l = got.back();
            if (l.rfind("connection ", 0) == 0 && l.find(" after ") != std::string::npos) return got;
        }
    }

    std::string stderr_text() const {
        std::ifstream in(stderr_file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string transcript() const {
        std::string all;
        for (auto& l : lines_) all += l + "\n";
        return all + buffer_ + "\n[stderr]\n" + stderr_text();
    }

    std::vector<std::string> page_files() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(out_dir_)) return names;
        for (auto& e : std::filesystem::directory_iterator(out_dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    std::filesystem::path out_dir_, stderr_file_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int port_ = 0;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// Keeps every write and close, as the wire of a printer would see them.
class RecordingTransport : public Transport {
public:
    struct Log {
        std::vector<Bytes> writes;
        int closes = 0;
        std::optional<size_t> fail_at_write;  // index of the write that throws
    };

    explicit RecordingTransport(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void write(std::span<const std::uint8_t> bytes) override {
        if (log_->fail_at_write && *log_->fail_at_write == log_->writes.size()) {
            throw PrinterError("the printer went away");
        }
        log_->writes.emplace_back(bytes.begin(), bytes.end());
    }
    void close() override { ++log_->closes; }
    std::string description() const override { return "recording printer"; }

private:
    std::shared_ptr<Log> log_;
};

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline bool dark(const RgbImage& image, int x, int y) {
    const std::uint8_t* p = image.row(y) + 3 * x;
    return 299 * p[0] + 587 * p[1] + 114 * p[2] < 128000;
}

// Compares a printed page with the image it came from: the first
// min(width, 576) columns thresholded, everything else on the page white.
// Gives a description of the first difference, or nothing.
inline std::optional<std::string> page_differs(const RgbImage& page, const RgbImage& source, int top = 0) {
    const int width = std::min(source.width, page.width);
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            bool inside = x < width && y >= top && y < top + source.height;
            bool want = inside && dark(source, x, y - top);
            bool got = page.row(y)[3 * x] == 0;
            if (want != got) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + (got ? "black" : "white");
            }
        }
    }
    return std::nullopt;
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace tallyslip::testing
