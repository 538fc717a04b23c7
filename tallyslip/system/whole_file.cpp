/*
 * Reads through a raw descriptor in 64 KB pieces until read reports the end, turning each failed
 * call into an exception.
 */
#include "tallyslip/system/whole_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tallyslip {

std::string read_whole_file(const std::string& path, const std::string& failure_context) {
    // Takes the error code by value, so the close during unwinding cannot change what is reported.
    auto failure = [&](int err) { return std::system_error(err, std::generic_category(), failure_context); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failure(errno);
    // Opening a folder read-only succeeds, so it is refused here.
    if (S_ISDIR(st.st_mode)) throw failure(EISDIR);
    std::string text;
    // The size only saves reallocations; the loop decides where the text ends.
    if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace tallyslip
