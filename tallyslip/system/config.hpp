#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallyslip {

// Any failure of the Settings store that is not an operating-system error.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Settings file holds something that is not in its dialect. `problem()`
// names what is wrong without the file's path, `line()` is 1-based.
class ConfigFormatError : public ConfigError {
public:
    ConfigFormatError(std::string path, std::size_t line, std::string problem);
    const std::string& path() const { return path_; }
    std::size_t line() const { return line_; }
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::size_t line_;
    std::string problem_;
};

// A "%" in a value that is neither "%%" nor a reference "%(key)s" to a key
// that exists, met when the value is read or refused when it is set.
class ConfigValueError : public ConfigError {
public:
    using ConfigError::ConfigError;
};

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
// A setting that holds a whole number from `least` to `most`: `fallback`
// when it is missing or empty. Anything else throws ConfigError "<key> in
// section [<section>] of <file> must be <what>, not "<value>"".
long long whole_number_config_value(const std::string& section, const std::string& key, long long fallback,
                                    long long least, long long most, std::string_view what);

// `text` written so that get_config_value gives it back unchanged: every "%"
// doubled. For values the program stores itself, such as a path, which may
// hold a "%" that is not meant as a reference.
std::string literal_config_value(std::string_view text);

// The text save_config() would write for the current store.
std::string config_text();

// Replaces the process-wide store by one read from `text`, exactly as if it
// were the content of the Settings file; `path` only names it in errors.
// Throws ConfigFormatError. Lets the reader be exercised without a file.
void load_config_text(std::string_view text, const std::string& path = "(settings text)");

namespace test_hooks {
// Forgets the current store, as if the Settings file had never been loaded.
void reset_config();
}  // namespace test_hooks

}  // namespace tallyslip
