#include "tallyslip/system/working_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "tallyslip/system/platform.hpp"
#include "tallyslip/system/temp_path.hpp"

namespace tallyslip {
namespace {

// A folder is in use for exactly as long as some process holds an exclusive
// lock on it; the kernel drops the lock with the process however it ends, so
// the test survives SIGKILL and the reuse of process ids.
constexpr std::string_view kPrefix = "tallyslip-work-";
// Where a new folder is made and locked before it takes its final name, so
// that no cleaner ever sees it unlocked.
constexpr std::string_view kStagingPrefix = ".tallyslip-new-";

class WorkingFolder {
public:
    ~WorkingFolder() { remove(); }

    const std::string& path() {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throw std::system_error(ECANCELED, std::generic_category(),
                                    "the working folder is gone: the program is ending");
        }
        // TEMP_PATH is read once per process; only a test reset changes it.
        if (!path_.empty() && base_ != temp_path()) release();
        if (path_.empty()) create();
        return path_;
    }

    void remove() noexcept {
        std::lock_guard lock(mutex_);
        release();
    }

    // For a program ending while another thread may still render: no new
    // folder is made after this one is gone.
    void remove_for_good() noexcept {
        std::lock_guard lock(mutex_);
        release();
        closed_ = true;
    }

private:
    void release() noexcept {
        if (path_.empty()) return;
        // Another thread may be finishing a write into it (a program ending on
        // a signal): a second pass takes what came in during the first.
        for (int pass = 0; pass < 3; ++pass) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
            if (!ec) break;
        }
        ::close(lock_fd_);
        lock_fd_ = -1;
        path_.clear();
    }

    void create() {
        const std::string& base = temp_path();
        std::string staging = join_path(base, std::string(kStagingPrefix) + "XXXXXX");
        auto failure = [&](int err) {
            return std::system_error(err, std::generic_category(),
                                     "cannot create a working folder in " + (base.empty() ? std::string(".") : base));
        };
        if (!::mkdtemp(staging.data())) throw failure(errno);  // mode 0700
        const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            ::rmdir(staging.c_str());
            throw failure(err);
        }
        const std::string suffix = staging.substr(staging.size() - 6);
        const std::string final_path = join_path(base, std::string(kPrefix) + suffix);
        // The name is free: it ends like a name that mkdtemp has just made
        // unique, and only this process turns staging names into final ones.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            ::close(fd);
            ::rmdir(staging.c_str());
            throw failure(err);
        }
        lock_fd_ = fd;
        path_ = final_path;
        base_ = base;
    }

    std::mutex mutex_;
    std::string path_;
    std::string base_;  // the TEMP_PATH it lies in
    bool closed_ = false;
    int lock_fd_ = -1;
};

WorkingFolder& folder() {
    static WorkingFolder instance;
    return instance;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const std::string& working_folder() { return folder().path(); }

void remove_working_folder() noexcept { folder().remove(); }

void remove_working_folder_for_good() noexcept { folder().remove_for_good(); }

void remove_abandoned_working_folders() noexcept {
    const std::string& base = temp_path();
    DIR* dir = ::opendir(base.empty() ? "." : base.c_str());
    if (!dir) return;
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!starts_with(name, kPrefix) && !starts_with(name, kStagingPrefix)) continue;
        const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == me;
        // A staging folder is locked a moment after it is made: a young one
        // may be on its way to use.
        const bool settled = starts_with(name, kPrefix) || st.st_ctime + 60 < ::time(nullptr);
        // Held by a running process, or not ours to judge: left alone.
        if (ours && settled && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(join_path(base, name), ec);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace tallyslip
