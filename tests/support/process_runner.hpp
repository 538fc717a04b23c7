#pragma once

// Runs a built program as a child process, the way an operator or a script
// would: its own arguments and environment, standard output and error
// captured apart, standard error optionally on a pseudo-terminal. A child
// that has not ended after `deadline_seconds` is killed and reported as
// hung, so a fault can never stall the test run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/file_access.hpp"

namespace tallyslip::testing {

struct ProcessResult {
    int status = -1;    // exit status; -1 when killed by a signal
    bool hung = false;  // killed after the deadline
    std::string out;    // standard output
    std::string err;    // standard error (the terminal's output when stderr_tty)
};

struct ProcessOptions {
    std::vector<std::string> args;                                        // after argv[0]
    std::optional<std::string> argv0;                                     // defaults to the program path
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // set, or unset when nullopt
    std::optional<std::filesystem::path> cwd;
    bool stderr_tty = false;
    // Standard output goes to this file (such as /dev/full) instead of the pipe.
    std::optional<std::filesystem::path> stdout_file;
    int deadline_seconds = 120;
    // The program runs without the capabilities that let root ignore
    // permission bits (see file_access.hpp).
    bool permissions_apply = false;
    // Called with the child's process id once it runs, for tests that signal it.
    std::function<void(pid_t)> started;
};

inline ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& opts) {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int err_read = -1, err_write = -1;
    if (opts.stderr_tty) {
        // The parent holds the terminal's far end too until the child has
        // ended, so reading never races the child's start.
        err_read = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err_read < 0 || ::grantpt(err_read) != 0 || ::unlockpt(err_read) != 0)
            throw std::runtime_error("no pseudo-terminal");
        err_write = ::open(::ptsname(err_read), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err_write < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    } else {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        err_read = p[0];
        err_write = p[1];
    }

    std::vector<std::string> argv_text;
    argv_text.push_back(opts.argv0.value_or(program.string()));
    for (const auto& a : opts.args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        const int out_fd = opts.stdout_file ? ::open(opts.stdout_file->c_str(), O_WRONLY) : out_pipe[1];
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_write, STDERR_FILENO);
        for (const auto& [name, value] : opts.env) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (opts.cwd && ::chdir(opts.cwd->c_str()) != 0) ::_exit(126);
        if (opts.permissions_apply) drop_permission_override_for_exec();
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    if (opts.started) opts.started(pid);
    if (!opts.stderr_tty) {
        ::close(err_write);
        err_write = -1;
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.deadline_seconds);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    bool open_fd[2] = {true, true};
    bool exited = false;
    int wait_status = 0;
    while (open_fd[0] || open_fd[1]) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.hung = true;
            break;
        }
        for (int i = 0; i < 2; ++i) fds[i].fd = open_fd[i] ? (i == 0 ? out_pipe[0] : err_read) : -1;
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!open_fd[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR) open_fd[i] = false;  // EIO: terminal's last user left
        }
        if (!exited && ::waitpid(pid, &wait_status, WNOHANG) == pid) {
            exited = true;
            // Now the terminal reads as ended once it is drained.
            if (err_write >= 0) ::close(err_write);
            err_write = -1;
        }
    }
    if (err_write >= 0) ::close(err_write);
    ::close(out_pipe[0]);
    ::close(err_read);
    if (!exited) ::waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}

}  // namespace tallyslip::testing
