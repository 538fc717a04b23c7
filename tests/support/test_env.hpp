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
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Environment variables changed for a scope: each one this touches is put
// back, when it ends, as it was before the first change.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`, or unsets it (nullopt).
    void set(const std::string& name, const std::optional<std::string>& value) {
        keep(name);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    // Puts `name` back at the end without changing it now: for a variable
    // that the test changes by itself, or the code under test does.
    void keep(const std::string& name) {
        for (const auto& kept : saved_)
            if (kept.first == name) return;
        const char* value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // Puts every variable back now, last changed first.
    void restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
        saved_.clear();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// PATH with `dir` searched first, for a stand-in of a program found on PATH.
inline std::string path_with_first(const std::filesystem::path& dir) {
    const char* path = std::getenv("PATH");
    return dir.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// Points HOME (with its .config), TEMP and TEMP_PATH at fresh folders inside
// the process's scratch world, for a test that needs them new or needs to
// know where they are. Construct it before anything reads those variables.
class IsolatedEnv {
public:
    IsolatedEnv() : root_("env") {
        // The per-user folders follow HOME unless a test points them elsewhere.
        env_.set("XDG_CONFIG_HOME", std::nullopt);
        env_.set("XDG_STATE_HOME", std::nullopt);
        home_ = root_.path() / "home";
        temp_ = root_.path() / "temp";
        temp_path_ = root_.path() / "temp_path";
        std::filesystem::create_directories(home_ / ".config");
        std::filesystem::create_directories(temp_);
        std::filesystem::create_directories(temp_path_);
        // Put back at the end, so a test binary run whole (not one case per
        // process) does not leave TEMP pointing at a removed folder.
        env_.set("HOME", home_.string());
        env_.set("TEMP", temp_.string());
        env_.set("TEMP_PATH", temp_path_.string());
    }
    IsolatedEnv(const IsolatedEnv&) = delete;
    IsolatedEnv& operator=(const IsolatedEnv&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& temp() const { return temp_; }
    const std::filesystem::path& temp_path() const { return temp_path_; }
    std::filesystem::path settings_file() const { return home_ / ".config" / "tallyslip.ini"; }

private:
    TempDir root_;
    ScopedEnv env_;
    std::filesystem::path home_, temp_, temp_path_;
};

}  // namespace tallyslip::testing
