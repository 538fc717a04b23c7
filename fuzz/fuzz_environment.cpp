#include "fuzz/fuzz_environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tallyslip/system/log.hpp"

namespace tallyslip::fuzz {
namespace {

std::string& own_temp_path() {
    static std::string path;
    return path;
}

// Runs after the core's working folder has removed itself (its static
// object is made later, on first use, so it is destroyed first).
void remove_own_temp_path() {
    std::error_code ec;
    if (!own_temp_path().empty()) std::filesystem::remove_all(own_temp_path(), ec);
}

}  // namespace

void prepare_fuzz_environment() {
    ::setenv("HOME", "/nonexistent-tallyslip-fuzz-home", 1);
    ::setenv("TZ", "UTC", 1);

    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tallyslip-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make the fuzzer's TEMP_PATH from " + pattern + ": " + std::strerror(errno));
    own_temp_path() = pattern;
    std::atexit(remove_own_temp_path);
    ::setenv("TEMP", pattern.c_str(), 1);
    ::setenv("TEMP_PATH", pattern.c_str(), 1);

    // The sign-in module reports an ID token it cannot decode on standard
    // error; the checks read those records themselves, and millions of
    // lines would only slow the fuzzer down.
    authenticator_logger().clear_handlers();
}

}  // namespace tallyslip::fuzz
