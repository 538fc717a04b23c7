#include "tallyslip/system/atomic_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <string>
#include <system_error>
#include <unordered_set>
#include <unistd.h>

namespace tallyslip {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(int err, const std::string& what, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

fs::path parent_or_cwd(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Temporary files not yet in place, so that a program ended by a signal can
// remove them; after that, no new one is made.
struct PendingTemps {
    std::mutex mutex;
    std::unordered_set<std::string> names;
    bool closed = false;
};

PendingTemps& pending() {
    static PendingTemps* temps = new PendingTemps;  // outlives every static writer
    return *temps;
}

bool track(const fs::path& temp_name) {
    PendingTemps& p = pending();
    std::lock_guard lock(p.mutex);
    if (p.closed) return false;
    p.names.insert(temp_name.native());
    return true;
}

void untrack(const fs::path& temp_name) noexcept {
    PendingTemps& p = pending();
    std::lock_guard lock(p.mutex);
    p.names.erase(temp_name.native());
}
}  // namespace

void remove_pending_temporary_files() noexcept {
    PendingTemps& p = pending();
    std::lock_guard lock(p.mutex);
    for (const std::string& name : p.names) ::unlink(name.c_str());
    p.names.clear();
    p.closed = true;
}

namespace detail {
// A new, empty file beside `path` under a name nobody else uses, readable and
// writable by the owner only: settings, receipts and bands hold customers'
// names, phone numbers and the shop's printer address.
int open_temp_beside(const fs::path& path, fs::path& temp_name) {
    const fs::path& target = path;
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    thread_local std::uint64_t state = [] {
        std::random_device seed;
        return (std::uint64_t{seed()} << 32) ^ seed() ^ static_cast<std::uint64_t>(::getpid());
    }();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // splitmix64: distinct names in a row, unpredictable across processes
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".tmp-%012llx", static_cast<unsigned long long>(z & 0xffffffffffffull));
        temp_name = dir / ("." + target.filename().string() + suffix);
        const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (track(temp_name)) return fd;
            discard_temp(fd, temp_name);
            throw std::system_error(ECANCELED, std::generic_category(), "cannot write " + path.string());
        }
        if (errno != EEXIST) break;
    }
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
}

void discard_temp(int fd, const fs::path& temp_name) noexcept {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_name.c_str());
    untrack(temp_name);
}

void fail_replacing(int err, const fs::path& temp_name, const fs::path& path) {
    ::unlink(temp_name.c_str());
    untrack(temp_name);
    throw std::system_error(err, std::generic_category(), "cannot replace " + path.string());
}

// Puts the finished, closed temporary file in the place of `path` in one
// step, so that readers see the old file or the new one, never a part.
// Over an existing file the two are swapped and the old one is then removed:
// replacing a file by a plain rename makes ext4 write the new file's data to
// disk at once, which costs more than encoding the picture for files that
// are rewritten as often as the bands of a receipt. `likely_there` picks
// which attempt comes first.
void put_in_place(const fs::path& temp_name, const fs::path& path, bool likely_there) {
    struct Untrack {
        const fs::path& name;
        ~Untrack() { untrack(name); }
    } untrack_when_done{temp_name};
#if defined(RENAME_EXCHANGE) && defined(RENAME_NOREPLACE)
    if (!likely_there) {
        if (::renameat2(AT_FDCWD, temp_name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST) {
            // A file system that cannot do it: a plain rename does.
            if (::rename(temp_name.c_str(), path.c_str()) != 0) fail_replacing(errno, temp_name, path);
            return;
        }
    }
    if (::renameat2(AT_FDCWD, temp_name.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // temp_name now names what stood at `path`: a file or a symbolic
        // link, which goes. A directory goes back where it was, and the write
        // fails as a plain rename onto it would.
        if (::unlink(temp_name.c_str()) == 0) return;
        const int err = errno;
        if (::renameat2(AT_FDCWD, temp_name.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot replace " + path.string());
        }
        fail_replacing(err, temp_name, path);
    }
    // Nothing there after all, or a file system that cannot swap.
#else
    (void)likely_there;
#endif
    if (::rename(temp_name.c_str(), path.c_str()) != 0) fail_replacing(errno, temp_name, path);
}

void commit_temp(int fd, const fs::path& temp_name, const fs::path& path, bool durable) {
    if (durable && ::fsync(fd) != 0) {
        int err = errno;
        discard_temp(fd, temp_name);
        fail(err, "cannot flush", path);
    }
    if (::close(fd) != 0) fail_replacing(errno, temp_name, path);
    put_in_place(temp_name, path, /*likely_there=*/true);
    if (durable) {
        int dir = ::open(parent_or_cwd(path).c_str(), O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}
}  // namespace detail

void write_file_atomically(const fs::path& path, std::string_view data, bool durable) {
    fs::path temp_name;
    int fd = detail::open_temp_beside(path, temp_name);
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            detail::discard_temp(fd, temp_name);
            fail(err, "cannot write", path);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    detail::commit_temp(fd, temp_name, path, durable);
}

}  // namespace tallyslip
