#pragma once

#include <optional>
#include <string>

namespace tallyslip {

// The default Settings file text, with the deployment values built in.
std::string default_config();
// Where this user's tallyslip.ini lies on this operating system.
std::string get_config_file_path_by_platform();
void write_default_config(const std::string& path);
// Replaces the process-wide store by a fresh read of the Settings file,
// writing the default file first when nothing exists at its path.
void reload_config();
// Writes the current store over the Settings file.
void save_config();
// The value, or nullopt when the section or key is missing or the value empty.
std::optional<std::string> get_config_value(const std::string& section, const std::string& key);
void set_config_value(const std::string& section, const std::string& key, const std::string& value,
                      bool save = true);

}  // namespace tallyslip
