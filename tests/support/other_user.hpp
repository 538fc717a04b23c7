#pragma once

// A second user of the machine, for tests of what one user can do to
// another: nobody (65534), reached with setpriv. Only root can become
// another user, so elsewhere the helpers say they cannot.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tallyslip::testing {

// Runs the shell `command` as nobody, after letting nobody pass through this
// test's scratch folders down to the folder of `path`. False when this
// process is not root, or when the command fails.
inline bool as_another_user(const std::filesystem::path& path, const std::string& command) {
    namespace fs = std::filesystem;
    const char* scratch = std::getenv("TALLYSLIP_TEST_SCRATCH");
    if (::geteuid() != 0 || !scratch) return false;
    for (fs::path folder = path.parent_path(); folder.string().starts_with(scratch); folder = folder.parent_path())
        fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
    return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'").c_str()) == 0;
}

// A folder anyone may write into, as /tmp is (sticky).
inline void make_shared_folder(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::create_directories(path);
    fs::permissions(path, fs::perms::all | fs::perms::sticky_bit);
}

}  // namespace tallyslip::testing
