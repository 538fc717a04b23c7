/*
 * Reads a whole order file into memory and passes the text through check_utf8 before parse_json;
 * failed system calls throw std::system_error with the file's name.
 */
#include "tallyslip/order_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tallyslip {

namespace {

std::string read_whole_file(const std::string& file) {
    auto failure = [&](int err) {
        return std::system_error(err, std::generic_category(), "cannot read order file '" + file + "'");
    };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure(errno);
    // Closes the descriptor on return and on every throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failure(errno);
    std::string text;
    // Only a size hint: the loop reads to end of file whatever size fstat reported.
    if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any data; read again.
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

Value load_order_file(const std::string& file) {
    std::string text = read_whole_file(file);
    check_utf8(text);
    return parse_json(text);
}

}  // namespace tallyslip
