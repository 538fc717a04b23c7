#include "gui/live/root_ca.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

namespace tallyslip::gui {
namespace {

std::optional<std::string> g_path;

// The folder of the running program, found through the kernel rather than
// argv[0], which names whatever the caller chose.
std::filesystem::path program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

}  // namespace

std::string get_root_ca_path() { return (program_dir() / ROOT_CA_FILE_NAME).string(); }

void init_root_ca_path() { g_path = get_root_ca_path(); }

namespace testing_hooks {
void set_root_ca_path(const std::string& path) { g_path = path; }
}  // namespace testing_hooks

const std::string& root_ca_path() {
    if (!g_path) init_root_ca_path();
    return *g_path;
}

}  // namespace tallyslip::gui
