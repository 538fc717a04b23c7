#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyslip {

// The operating system's name as the platform reports it: "Linux", "Darwin",
// "Windows" or whatever else the kernel calls itself. Settings and log paths
// are chosen by it.
std::string platform_system_name();

// The separator of this build's file system: "\" on Windows, "/" elsewhere.
char path_separator();

// Joins a directory and a name with path_separator(), adding none when `dir`
// already ends with a separator; an empty `dir` gives `name` alone.
std::string join_path(std::string_view dir, std::string_view name);

namespace test_hooks {
// Makes platform_system_name() answer `name` (nullopt restores the real one),
// so that the path rules of other systems can be exercised on this one.
void set_platform_system_name(std::optional<std::string> name);
}  // namespace test_hooks

}  // namespace tallyslip
