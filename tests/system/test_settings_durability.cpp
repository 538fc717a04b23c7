// A settings save must survive a crash or power cut at any moment: the new
// file's data reach the disk before the rename makes it the Settings file,
// and the rename itself is flushed after. This executable stands between the
// core library and the system calls that do it and records their order.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/startup.hpp"

namespace {

struct Event {
    std::string what;  // "fsync", "rename"
    std::string path;  // the file flushed, or the rename's destination
    std::string from;  // the rename's source
};

std::mutex g_mutex;
std::vector<Event> g_events;

std::string fd_path(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string absolute(const char* path) {
    std::error_code ec;
    return std::filesystem::absolute(path, ec).lexically_normal().string();
}

void record(Event e) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(std::move(e));
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
    record({"fsync", fd_path(fd), {}});
    return next<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
    record({"fsync", fd_path(fd), {}});
    return next<int (*)(int)>("fdatasync")(fd);
}
int rename(const char* from, const char* to) noexcept {
    record({"rename", absolute(to), absolute(from)});
    return next<int (*)(const char*, const char*)>("rename")(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    record({"rename", absolute(to), absolute(from)});
    return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
    record({"rename", absolute(to), absolute(from)});
    return next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                        flags);
}
}

namespace {

namespace fs = std::filesystem;

class SettingsDurability : public ::testing::Test {
protected:
    void SetUp() override { tallyslip::test_hooks::reset_core_state(); }
    void TearDown() override { tallyslip::test_hooks::reset_core_state(); }

    // The events of `save`, from the first that touches the settings folder.
    std::vector<Event> events_of(const std::function<void()>& save) {
        {
            std::lock_guard lock(g_mutex);
            g_events.clear();
        }
        save();
        std::lock_guard lock(g_mutex);
        return g_events;
    }

    // The data of the file that becomes the Settings file are flushed before
    // the rename that puts it in place, and the folder after it.
    void expect_durable(const std::vector<Event>& events) {
        const std::string settings = env.settings_file().lexically_normal().string();
        const std::string folder = env.settings_file().parent_path().lexically_normal().string();
        auto rename = std::find_if(events.begin(), events.end(),
                                   [&](const Event& e) { return e.what == "rename" && e.path == settings; });
        ASSERT_NE(rename, events.end()) << "no rename onto " << settings;
        const std::string temp = rename->from;
        auto data_flush = std::find_if(events.begin(), events.end(),
                                       [&](const Event& e) { return e.what == "fsync" && e.path == temp; });
        EXPECT_LT(data_flush, rename) << "the data of " << temp << " are not flushed before the rename";
        auto folder_flush =
            std::find_if(rename, events.end(), [&](const Event& e) { return e.what == "fsync" && e.path == folder; });
        EXPECT_NE(folder_flush, events.end()) << "the rename is not flushed";
    }

    tallyslip::testing::IsolatedEnv env;
};

TEST_F(SettingsDurability, TheDefaultFileIsOnDiskBeforeItIsTheSettingsFile) {
    expect_durable(events_of([] { tallyslip::reload_config(); }));
    EXPECT_TRUE(fs::is_regular_file(env.settings_file()));
}

TEST_F(SettingsDurability, AChangedSettingIsOnDiskBeforeItReplacesTheFile) {
    tallyslip::reload_config();
    expect_durable(events_of([] { tallyslip::set_config_value("printer", "network_ip", "127.0.0.9"); }));
    EXPECT_EQ(tallyslip::get_config_value("printer", "network_ip"), "127.0.0.9");
}

}  // namespace
