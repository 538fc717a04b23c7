/*
 * The system name is looked up at run time and can be overridden, while the separator is fixed
 * when the program is built. Overriding the name therefore does not change how join_path joins.
 */
#include "tallyslip/system/platform.hpp"

#include <mutex>

#ifdef _WIN32
#else
#include <sys/utsname.h>
#endif

namespace tallyslip {
namespace {
std::mutex g_override_mutex;
std::optional<std::string> g_system_name_override;

std::string real_system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname info {};
    if (::uname(&info) != 0) return "";
    return info.sysname;
#endif
}
}  // namespace

std::string platform_system_name() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_system_name_override) return *g_system_name_override;
    }
    // Asked once per process; an empty name from a failed uname is kept too. The override is
    // checked before this on each call, so clearing it brings the cached name back.
    static const std::string name = real_system_name();
    return name;
}

char path_separator() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string joined(dir);
    char last = joined.back();
#ifdef _WIN32
    bool ends_with_separator = last == '\\' || last == '/';
#else
    bool ends_with_separator = last == '/';
#endif
    // "/tmp" and "/tmp/" joined with "a" both give "/tmp/a".
    if (!ends_with_separator) joined += path_separator();
    joined += name;
    return joined;
}

namespace test_hooks {
void set_platform_system_name(std::optional<std::string> name) {
    std::lock_guard lock(g_override_mutex);
    g_system_name_override = std::move(name);
}
}  // namespace test_hooks

}  // namespace tallyslip
