#include "cli/opener.hpp"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tallyslip::cli {

std::string opener_program() {
#if defined(_WIN32)
    return "explorer";
#elif defined(__APPLE__)
    return "open";
#else
    return "xdg-open";
#endif
}

std::string opener_argument(const std::string& folder) {
    if (!folder.empty() && folder[0] == '-') return "./" + folder;
    return folder;
}

void open_folder(const std::string& folder) {
    const std::string program = opener_program();
    const std::string argument = opener_argument(folder);
#if defined(_WIN32)
    // The Explorer's exit status carries no meaning, so it is not looked at.
    int wide_len = MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, nullptr, 0);
    std::wstring wide(wide_len > 0 ? wide_len - 1 : 0, L'\0');
    if (wide_len > 1) MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, wide.data(), wide_len);
    std::wstring quoted = L"\"" + wide + L"\"";
    _wspawnlp(_P_WAIT, L"explorer.exe", L"explorer.exe", quoted.c_str(), nullptr);
#else
    std::string argv0 = program;
    std::string argv1 = argument;
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    // Whatever the opener or the file manager it starts has to say goes to
    // the error output: standard output carries only --version and --help.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return;
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
#endif
}

}  // namespace tallyslip::cli
