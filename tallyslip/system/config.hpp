#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The default Settings file text, with the deployment values built in,
// written from the table of settings (setting_keys.hpp).
std::string default_config();
// Where this user's tallyslip.ini lies on this operating system.
std::string get_config_file_path_by_platform();
void write_default_config(const std::string& path);

// One setting to store.
struct SettingChange {
    std::string section;
    std::string key;
    std::string value;
};

// The settings of one Settings file, read whole and written back whole. The
// process has one (settings_store()), given its file at start-up; a test
// gives it a file of its own. A store that has read no file holds what it is
// given in memory and writes nothing: with no file read, there is nothing to
// write back, and writing anyway would put a near-empty store in the place
// of whatever file stands at the path.
//
// Readers on any thread see either the store before a change or after it,
// never a half-read one; changes follow one another.
class SettingsStore {
public:
    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Binds the store to `path` and reads it, writing the default file first
    // when nothing exists there. On failure the store and its file stay as
    // they were.
    void open(const std::string& path);
    // The file the store was read from; nullopt when none was.
    std::optional<std::string> file() const;
    // Reads the store's file again; nothing when it has none.
    void reload();
    // Writes the store over its file (atomically); nothing when it has none.
    void save();
    // The value, or nullopt when the section or key is missing or the value empty.
    std::optional<std::string> value(const std::string& section, const std::string& key) const;
    // Stores one value; with `save`, writes the file. Then reads the file
    // back, so a change not saved lasts only in a store that read no file.
    void set(const std::string& section, const std::string& key, const std::string& value, bool save = true);
    // Stores the changes in order, then writes the file once and reads it
    // back. A value that cannot be set stops them there: the changes before
    // it are stored and written, it and the ones after it are not, and its
    // ConfigValueError is thrown after the write.
    void set_all(const std::vector<SettingChange>& changes);
    // The text save() would write.
    std::string text() const;
    // The store read from `text` as if it were a Settings file's content,
    // bound to no file; `name` only names it in errors. Throws ConfigFormatError.
    void load_text(std::string_view text, const std::string& name);
    // Empty and bound to no file, as before anything was read.
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's Settings store.
SettingsStore& settings_store();

// The process's store read afresh from the platform's Settings file
// (get_config_file_path_by_platform), the default file written first when
// nothing exists at its path.
void reload_config();
// Writes the process's store back over the file it was read from.
void save_config();
// The value, or nullopt when the section or key is missing or the value empty.
std::optional<std::string> get_config_value(const std::string& section, const std::string& key);
void set_config_value(const std::string& section, const std::string& key, const std::string& value, bool save = true);
// Several settings with one write of the file.
void set_config_values(const std::vector<SettingChange>& changes);
// A setting of the table (setting_keys.hpp) that holds a whole number: the
// table's fallback when it is missing or empty. Anything outside the table's range
// throws ConfigError "<key> in section [<section>] of <file> must be
// <allowed>, not "<value>"".
long long whole_number_setting(std::string_view section, std::string_view key);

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
// The process's store read from `path`, a Settings file of the test's own.
void use_settings_file(const std::string& path);
}  // namespace test_hooks

}  // namespace tallyslip
