#include "tallyslip/printer/printer_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tallyslip/printer/transport.hpp"
#include "tallyslip/system/temp_path.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {
namespace {

std::atomic<long long> g_wait_ms{PRINTER_LOCK_WAIT.count()};
std::atomic<bool> g_stop{false};
std::atomic<test_hooks::PrinterLockClock> g_clock{nullptr};

using Clock = std::chrono::steady_clock;

Clock::time_point now() {
    const test_hooks::PrinterLockClock clock = g_clock.load();
    return clock ? clock() : Clock::now();
}

// The printer's name as a file name: the setting is outside input, so
// nothing in it may lead elsewhere. Two keys that come out the same only
// share a lock.
std::string file_name_for(const std::string& key) {
    std::string name = "printer-";
    for (const char c : key) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == ':';
        name += safe ? c : '_';
    }
    return name;
}

// Folders made here, or found, must be this user's alone: a lock file
// another user can replace is no lock.
void check_private_folder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot use the printer lock folder " + folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::system_error(
            EPERM, std::generic_category(),
            "cannot use the printer lock folder " + folder + ": it is not a folder of this user's alone");
    }
}

int open_lock_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the printer lock " + path);
    return fd;
}

// Takes the lock on `fd` unless the deadline passes or waits stop first.
bool lock_before(int fd, Clock::time_point deadline, const std::string& path) {
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw std::system_error(errno, std::generic_category(), "cannot lock " + path);
        const auto at = now();
        if (g_stop.load() || at >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - at));
        nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string printer_lock_folder() {
    std::string folder;
    if (const auto runtime = xdg_base_folder("XDG_RUNTIME_DIR")) {
        folder = *runtime + "/tallyslip";
        make_private_folders(folder);
    } else {
        // Not under TEMP_PATH: a folder every user may write into lets
        // another user plant the lock folder, and processes with different
        // TEMP_PATHs would not see each other's locks.
        folder = user_state_folder() + "/locks";
        make_private_folders(folder);
    }
    check_private_folder(folder);
    return folder;
}

PrinterLock::PrinterLock(const std::string& key, const std::string& printer) {
    const std::string base = printer_lock_folder() + "/" + file_name_for(key);
    path_ = base + ".lock";
    const auto deadline = now() + std::chrono::milliseconds(g_wait_ms.load());
    const int door = open_lock_file(base + ".door");
    try {
        fd_ = open_lock_file(path_);
        const bool held = lock_before(door, deadline, base + ".door") && lock_before(fd_, deadline, path_);
        if (!held) throw PrinterError(printer + " is busy with another print");
    } catch (...) {
        if (fd_ >= 0) ::close(fd_);
        ::close(door);
        throw;
    }
    // The next in line may come through the door now.
    ::close(door);
}

PrinterLock::~PrinterLock() { ::close(fd_); }

void stop_waiting_for_printers() noexcept { g_stop.store(true); }

namespace test_hooks {
void set_printer_lock_wait(std::chrono::milliseconds wait) {
    g_wait_ms.store(wait.count() > 0 ? wait.count() : PRINTER_LOCK_WAIT.count());
}
void reset_printer_lock_stop() { g_stop.store(false); }
void set_printer_lock_clock(PrinterLockClock clock) { g_clock.store(clock); }
}  // namespace test_hooks

}  // namespace tallyslip
