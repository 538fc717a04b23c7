#pragma once

// Every test process already starts in a scratch world of its own (HOME,
// the XDG folders, TEMP, TEMP_PATH, TMPDIR: support/isolated_run.sh, set by
// the test registration). What is here lays out more inside it: fresh
// folders for one case, and variables changed for a while.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>
#include <string>
#include <unistd.h>

namespace tallyslip::testing {

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("tallyslip-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

// A scratch folder removed when the test ends.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "test") : path_(make_temp_dir(tag)) {}
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path_, ec); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Sets an environment variable, or unsets it (nullopt), for the lifetime of
// the object, and puts back what was there before.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvVar() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Points HOME (with its .config), TEMP and TEMP_PATH at fresh folders inside
// the process's scratch world, for a test that needs them new or needs to
// know where they are. Construct it before anything reads those variables.
class IsolatedEnv {
public:
    IsolatedEnv() : root_("env") {
        for (const char* name : {"HOME", "TEMP", "TEMP_PATH", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // The per-user folders follow HOME unless a test points them elsewhere.
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_STATE_HOME");
        home_ = root_.path() / "home";
        temp_ = root_.path() / "temp";
        temp_path_ = root_.path() / "temp_path";
        std::filesystem::create_directories(home_ / ".config");
        std::filesystem::create_directories(temp_);
        std::filesystem::create_directories(temp_path_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("TEMP", temp_.c_str(), 1);
        ::setenv("TEMP_PATH", temp_path_.c_str(), 1);
    }
    // Puts the variables back, so a test binary run whole (not one case per
    // process) does not leave TEMP pointing at a removed folder.
    ~IsolatedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    IsolatedEnv(const IsolatedEnv&) = delete;
    IsolatedEnv& operator=(const IsolatedEnv&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& temp() const { return temp_; }
    const std::filesystem::path& temp_path() const { return temp_path_; }
    std::filesystem::path settings_file() const { return home_ / ".config" / "tallyslip.ini"; }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    TempDir root_;
    std::filesystem::path home_, temp_, temp_path_;
};

}  // namespace tallyslip::testing
