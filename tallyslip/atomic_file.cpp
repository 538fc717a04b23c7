/*
 * Replaces a file by filling a temporary one next to it and renaming that over the target, so a
 * reader sees the old content or the complete new one. Whoever calls open_temp_beside owns the
 * descriptor and the name until passing both to either commit_temp or discard_temp.
 */
#include "tallyslip/atomic_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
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
}  // namespace

namespace detail {
int open_temp_beside(const fs::path& path, fs::path& temp_name) {
    // rename cannot cross file systems, hence the same directory. "a.png" gives ".a.png.tmp-" plus
    // six characters that mkstemp picks.
    std::string tmpl = (parent_or_cwd(path) / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail(errno, "cannot write", path);
    // mkstemp creates 0600; give the file the usual permissions for new files.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    temp_name = tmpl;
    return fd;
}

void discard_temp(int fd, const fs::path& temp_name) noexcept {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_name.c_str());
}

void commit_temp(int fd, const fs::path& temp_name, const fs::path& path, bool durable) {
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (durable && ::fsync(fd) != 0) {
        // Saved first, because the clean-up calls may overwrite errno.
        int err = errno;
        discard_temp(fd, temp_name);
        fail(err, "cannot flush", path);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp_name.c_str());
        fail(err, "cannot write", path);
    }
    if (::rename(temp_name.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp_name.c_str());
        fail(err, "cannot replace", path);
    }
    // The rename is an entry in the directory, which needs an fsync of its own to survive a crash.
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
    // write may accept only part of the data, so the loop goes on from where it stopped. Empty
    // data skips it and yields an empty file.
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
