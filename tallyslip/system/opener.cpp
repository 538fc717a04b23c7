/*
 * Both public calls end in start_opener, which has one form for Windows and one for POSIX and
 * differs between callers only in its wait flag. The target first goes through opener_argument,
 * then reaches the spawned program as its single argument. On POSIX the child is reaped in the
 * calling thread when wait is true, otherwise in a detached thread.
 */
#include "tallyslip/system/opener.hpp"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
extern char** environ;
#endif

namespace tallyslip {

std::string opener_program() {
#if defined(_WIN32)
    return "explorer";
#elif defined(__APPLE__)
    return "open";
#else
    return "xdg-open";
#endif
}

std::string opener_argument(const std::string& target) {
    if (!target.empty() && target[0] == '-') return "./" + target;
    return target;
}

namespace {

#if defined(_WIN32)
void start_opener(const std::string& target, bool wait) {
    const std::string argument = opener_argument(target);
    // The length counts the terminating null, so "abc" gives 4 and the string is sized to 3; a
    // failed conversion gives 0 and an empty argument.
    int wide_len = MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, nullptr, 0);
    std::wstring wide(wide_len > 0 ? wide_len - 1 : 0, L'\0');
    if (wide_len > 1) MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, wide.data(), wide_len);
    // The spawn call joins its arguments with spaces into one command line, so a path with spaces
    // needs the quotes.
    std::wstring quoted = L"\"" + wide + L"\"";
    intptr_t started = _wspawnlp(wait ? _P_WAIT : _P_NOWAIT, L"explorer.exe", L"explorer.exe", quoted.c_str(), nullptr);
    // Only _P_NOWAIT returns a process handle; with _P_WAIT the value is an exit status.
    if (!wait && started != -1) CloseHandle(reinterpret_cast<HANDLE>(started));
}
#else
void wait_for(pid_t pid) {
    int status = 0;
    // A signal can interrupt waitpid before the child ends, so it is called again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void start_opener(const std::string& target, bool wait) {
    const std::string program = opener_program();
    std::string argv0 = program;
    std::string argv1 = opener_argument(target);
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    // Whatever the opener or the program it starts has to say goes to the
    // error output: standard output carries only --version and --help.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    if (wait) {
        wait_for(pid);
        return;
    }
    try {
        std::thread(wait_for, pid).detach();
    } catch (const std::system_error&) {
        // No thread to reap it: the opener stays a zombie until this
        // process ends, which harms nothing else.
    }
}
#endif

}  // namespace

void open_folder(const std::string& folder) { start_opener(folder, true); }

void open_url(const std::string& url) { start_opener(url, false); }

}  // namespace tallyslip
