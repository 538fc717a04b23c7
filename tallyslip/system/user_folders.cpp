/*
 * Finds the user's state folder from the environment, and separately creates chains of folders.
 * The lookup only builds a string and touches no disk.
 */
#include "tallyslip/system/user_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tallyslip {

void make_private_folders(const std::string& path) {
    if (path.empty()) return;
    // Each prefix ending before a separator, then the whole path; mkdir on
    // one that exists is harmless and keeps its mode.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        // The search starts at index 1, so a leading slash never yields an empty prefix: "/a/b"
        // gives "/a", then "/a/b".
        const std::string folder = end == std::string::npos ? path : path.substr(0, end);
        if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot create the folder " + folder);
        if (end == std::string::npos) break;
    }
    // mkdir reports EEXIST for a plain file as well, so only this check proves that the path is a
    // folder. stat follows links, so a link to a folder passes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot create the folder " + path);
    if (!S_ISDIR(st.st_mode))
        throw std::system_error(ENOTDIR, std::generic_category(), "cannot create the folder " + path);
}

std::optional<std::string> xdg_base_folder(const char* variable) {
    const char* value = std::getenv(variable);
    // An empty value fails this test too, its first character being the terminator.
    if (value && value[0] == '/') return std::string(value);
    return std::nullopt;
}

std::string user_state_folder() {
    if (std::optional<std::string> base = xdg_base_folder("XDG_STATE_HOME")) return *base + "/tallyslip";
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("neither XDG_STATE_HOME nor HOME is set");
    return std::string(home) + "/.local/state/tallyslip";
}

}  // namespace tallyslip
