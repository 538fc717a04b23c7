#pragma once

#include <filesystem>
#include <string_view>

namespace tallyslip {

// Replaces `path` with `data` so that no reader ever sees a half-written file:
// the data goes to a unique temporary file in the same directory, which is
// then renamed over `path`. The new file is readable by its owner only. A
// symbolic link planted at `path` is replaced, never followed. With
// `durable`, the data reach the disk before the rename and the directory
// entry after it (for files whose loss would hurt, like settings).
// Throws std::system_error naming the path on any failure; the old file, if
// any, is then left as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view data, bool durable = false);

// Like write_file_atomically, for writers that stream into a FILE*: `fill` is
// called with the open temporary file and must write everything into it.
template <typename Fill>
void write_file_atomically_with(const std::filesystem::path& path, Fill&& fill, bool durable = false);

// Removes the temporary files of writes still under way and makes every
// later write fail: for a program that is ending on a signal while another
// thread may be writing.
void remove_pending_temporary_files() noexcept;

namespace detail {
// Creates the unique temporary file beside `path`; returns its name and fd.
int open_temp_beside(const std::filesystem::path& path, std::filesystem::path& temp_name);
// Flushes (when durable), closes and puts the temporary file in the place of
// `path`; removes the temporary file and throws if anything fails.
void commit_temp(int fd, const std::filesystem::path& temp_name, const std::filesystem::path& path, bool durable);
void discard_temp(int fd, const std::filesystem::path& temp_name) noexcept;
// Puts the closed temporary file in the place of `path` in one step;
// `likely_there` says whether a file probably stands at `path` already.
void put_in_place(const std::filesystem::path& temp_name, const std::filesystem::path& path, bool likely_there);
// Removes the temporary file and throws "cannot replace <path>".
[[noreturn]] void fail_replacing(int err, const std::filesystem::path& temp_name, const std::filesystem::path& path);
}  // namespace detail

}  // namespace tallyslip

#include <cstdio>
#include <system_error>
#include <unistd.h>

namespace tallyslip {
template <typename Fill>
void write_file_atomically_with(const std::filesystem::path& path, Fill&& fill, bool durable) {
    std::filesystem::path temp_name;
    int fd = detail::open_temp_beside(path, temp_name);
    FILE* f = ::fdopen(::dup(fd), "wb");
    if (!f) {
        int err = errno;
        detail::discard_temp(fd, temp_name);
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    try {
        fill(f);
        if (std::fflush(f) != 0 || std::ferror(f)) {
            throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + path.string());
        }
    } catch (...) {
        std::fclose(f);
        detail::discard_temp(fd, temp_name);
        throw;
    }
    if (std::fclose(f) != 0) {
        int err = errno;
        detail::discard_temp(fd, temp_name);
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    detail::commit_temp(fd, temp_name, path, durable);
}
}  // namespace tallyslip
