/*
 * Caches the directory in g_dir; reading again assigns to the same string, so references already
 * handed out show the new value.
 */
#include "gui/common/desktop_temp.hpp"

#include <cstdlib>
#include <optional>

namespace tallyslip::gui {
namespace {
std::optional<std::string> g_dir;
}

void read_desktop_temp_dir() {
    const char* temp = std::getenv("TEMP");
    g_dir = temp ? std::string(temp) : std::string("/tmp");
}

const std::string& desktop_temp_dir() {
    if (!g_dir) read_desktop_temp_dir();
    return *g_dir;
}

}  // namespace tallyslip::gui
