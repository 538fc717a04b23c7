#include "tallyslip/system/temp_path.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tallyslip {
namespace {
// Fixed on first use and kept for the process; the mutex only matters for
// the test reset.
std::mutex g_mutex;
std::optional<std::string> g_temp_path;
}  // namespace

const std::string& temp_path() {
    std::lock_guard lock(g_mutex);
    if (!g_temp_path) {
        const char* v = std::getenv("TEMP_PATH");
        g_temp_path = v ? v : "/tmp";
    }
    return *g_temp_path;
}

namespace test_hooks {
void reset_temp_path() {
    std::lock_guard lock(g_mutex);
    g_temp_path.reset();
}
}  // namespace test_hooks

}  // namespace tallyslip
