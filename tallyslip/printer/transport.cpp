#include "tallyslip/printer/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "tallyslip/printer/printer_lock.hpp"

namespace tallyslip {

namespace {

std::atomic<long long> g_connect_timeout_ms{5000};
std::atomic<long long> g_write_timeout_ms{5000};

std::string errno_text(int err) { return std::strerror(err); }

std::string seconds_text(long long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

bool loopback_only() {
    const char* v = std::getenv("TALLYSLIP_LOOPBACK_ONLY");
    return v && *v;
}

// Waits for `events` on `fd` for at most `timeout_ms`, retrying after signals.
// Returns the revents, or 0 on time-out.
short wait_for(int fd, short events, long long timeout_ms) {
    pollfd p{fd, events, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) throw PrinterError("cannot wait for the printer: " + errno_text(errno));
    }
}

// The open printer sockets, for abort_open_printer_connections. A fixed table
// of atomics: it is read from a signal handler.
constexpr int kTrackedSockets = 32;
std::atomic<int> g_open_sockets[kTrackedSockets];
const bool g_open_sockets_cleared = [] {
    for (auto& slot : g_open_sockets) slot = -1;
    return true;
}();

void track_socket(int fd) {
    for (auto& slot : g_open_sockets) {
        int expected = -1;
        if (slot.compare_exchange_strong(expected, fd)) return;
    }
}

void untrack_socket(int fd) {
    for (auto& slot : g_open_sockets) {
        int expected = fd;
        if (slot.compare_exchange_strong(expected, -1)) return;
    }
}

// From now on, closing `fd` resets the connection and drops its queue.
void make_abortive(int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// The kernel's count of bytes sent but not yet taken by the printer, or -1
// when it cannot tell.
int unacknowledged_bytes(int fd) {
#ifdef SIOCOUTQ
    int pending = 0;
    if (::ioctl(fd, SIOCOUTQ, &pending) == 0) return pending;
#endif
    (void)fd;
    return -1;
}

}  // namespace

size_t Transport::read(std::span<std::uint8_t>, std::chrono::milliseconds) { return 0; }

void Transport::abort() noexcept {
    try {
        close();
    } catch (...) {
        // Already failing; the first failure is the one reported.
    }
}

void abort_open_printer_connections() noexcept {
    for (auto& slot : g_open_sockets) {
        const int fd = slot.load();
        if (fd < 0) continue;
        make_abortive(fd);
        // The connection closes now, reset, while its number stays taken by
        // an unconnected socket: the thread still printing fails at its next
        // send instead of writing into whatever might reuse the number. (The
        // process is ending; a connection closing at this very moment may
        // hand its number on first, which costs nothing worse.)
        const int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (placeholder >= 0) {
            ::dup3(placeholder, fd, O_CLOEXEC);
            ::close(placeholder);
        }
    }
}

NetworkTimeouts network_timeouts() {
    return NetworkTimeouts{std::chrono::milliseconds(g_connect_timeout_ms.load()),
                           std::chrono::milliseconds(g_write_timeout_ms.load())};
}

namespace test_hooks {
void set_network_timeouts(NetworkTimeouts timeouts) {
    g_connect_timeout_ms = timeouts.connect.count();
    g_write_timeout_ms = timeouts.write.count();
}
}  // namespace test_hooks

PrinterAddress parse_printer_address(std::string_view text) {
    auto bad = [&](const std::string& why) {
        return PrinterError("invalid network printer address \"" + std::string(text) + "\": " + why +
                            " (expected an IPv4 address such as 192.168.0.200, optionally followed by"
                            " a colon and a port, such as 192.168.0.200:9101)");
    };
    PrinterAddress result;
    std::string_view host = text;
    auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        std::string_view port = text.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            throw bad("the port must be a number from 1 to 65535");
        }
        result.port = static_cast<std::uint16_t>(value);
    }
    in_addr parsed{};
    std::string host_text(host);
    if (host_text.empty() || ::inet_pton(AF_INET, host_text.c_str(), &parsed) != 1) {
        throw bad("\"" + host_text + "\" is not an IPv4 address");
    }
    result.host = host_text;
    return result;
}

TcpTransport::TcpTransport(std::string address) : address_(std::move(address)) {}

TcpTransport::~TcpTransport() {
    if (fd_ >= 0) {
        untrack_socket(fd_);
        ::close(fd_);
    }
}

std::string TcpTransport::description() const { return "network printer at " + address_; }

void TcpTransport::connect() {
    PrinterAddress target = parse_printer_address(address_);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(target.port);
    ::inet_pton(AF_INET, target.host.c_str(), &sa.sin_addr);
    if (loopback_only() && (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        throw PrinterError("refusing to contact the printer at " + address_ +
                           ": TALLYSLIP_LOOPBACK_ONLY allows loopback addresses only");
    }
    std::string where = target.host + ":" + std::to_string(target.port);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw PrinterError("cannot open a socket for the printer at " + where + ": " + errno_text(errno));
    // From here on the descriptor is ours to close on every path.
    auto fail = [&](const std::string& message) {
        ::close(fd);
        return PrinterError(message);
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) throw fail("cannot connect to the printer at " + where + ": " + errno_text(errno));
        long long timeout = g_connect_timeout_ms.load();
        short ready = wait_for(fd, POLLOUT, timeout);
        if (ready == 0) {
            throw fail("cannot connect to the printer at " + where + ": no answer within " + seconds_text(timeout));
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) throw fail("cannot connect to the printer at " + where + ": " + errno_text(err));
    }
    // Every write is a whole command or band: it goes out at once instead of
    // waiting for the acknowledgement of the one before (which a printer may
    // delay), and finish() then waits for the printer, not for Nagle.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = fd;
    track_socket(fd);
}

void TcpTransport::open() {
    if (failed_) throw PrinterError("the connection to the printer at " + address_ + " has already failed");
    if (fd_ >= 0) return;
    try {
        const PrinterAddress target = parse_printer_address(address_);
        const std::string where = target.host + ":" + std::to_string(target.port);
        lock_ = std::make_unique<PrinterLock>(where, "the printer at " + where);
        connect();
    } catch (...) {
        failed_ = true;
        lock_.reset();
        throw;
    }
}

void TcpTransport::write(std::span<const std::uint8_t> bytes) {
    open();
    const std::uint8_t* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for_room();
            continue;  // POLLERR/POLLHUP show up as an error from the next send
        }
        failed_ = true;
        int err = n < 0 ? errno : EIO;
        if (err == EPIPE || err == ECONNRESET) {
            throw PrinterError("the printer at " + address_ + " closed the connection: " + errno_text(err));
        }
        throw PrinterError("cannot send to the printer at " + address_ + ": " + errno_text(err));
    }
}

size_t TcpTransport::read(std::span<std::uint8_t> into, std::chrono::milliseconds limit) {
    open();
    if (into.empty()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wait_for(fd_, POLLIN, std::max<long long>(0, left.count())) == 0) return 0;
        const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            continue;
        }
        failed_ = true;
        const int err = errno;
        if (err == ECONNRESET) {
            throw PrinterError("the printer at " + address_ + " closed the connection: " + errno_text(err));
        }
        throw PrinterError("cannot read from the printer at " + address_ + ": " + errno_text(err));
    }
}

void TcpTransport::wait_for_room() {
    const long long timeout = g_write_timeout_ms.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    int last = unacknowledged_bytes(fd_);
    for (;;) {
        // The socket reports room only once a good part of its queue has
        // gone; a printer reading slowly takes a little at a time, which
        // the queue's length shows long before that.
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            failed_ = true;
            throw PrinterError("the printer at " + address_ + " took no data for " + seconds_text(timeout) +
                               " (stalled or off-line)");
        }
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (wait_for(fd_, POLLOUT, std::min<long long>(left, 50)) != 0) return;
        const int pending = unacknowledged_bytes(fd_);
        if (pending != last) {
            last = pending;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        }
    }
}

void TcpTransport::finish() {
    if (fd_ < 0 || failed_) return;
    // The end of the stream goes out after the data. A printer acknowledges
    // it at once, and everything before it with it, where the last segment
    // alone may wait out the printer's delayed acknowledgement (40 ms and
    // more once status answers have made the connection look interactive).
    if (::shutdown(fd_, SHUT_WR) != 0) {
        failed_ = true;
        throw PrinterError("cannot end the stream to the printer at " + address_ + ": " + errno_text(errno));
    }
#ifdef SIOCOUTQ
    // The kernel's count of bytes not yet acknowledged by the printer; any
    // decrease is progress and restarts the time-out.
    const long long timeout = g_write_timeout_ms.load();
    int last = -1;
    int nap_ms = 1;  // short at first: a healthy printer has taken it all within a round trip or two
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        int pending = 0;
        if (::ioctl(fd_, SIOCOUTQ, &pending) != 0) return;  // cannot tell: nothing to wait for
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            failed_ = true;
            if (err == EPIPE || err == ECONNRESET) {
                throw PrinterError("the printer at " + address_ + " closed the connection: " + errno_text(err));
            }
            throw PrinterError("cannot send to the printer at " + address_ + ": " + errno_text(err));
        }
        if (pending == 0) return;
        auto now = std::chrono::steady_clock::now();
        if (pending != last) {
            last = pending;
            deadline = now + std::chrono::milliseconds(timeout);
        } else if (now >= deadline) {
            failed_ = true;
            throw PrinterError("the printer at " + address_ + " took no data for " + seconds_text(timeout) +
                               " (stalled or off-line)");
        }
        pollfd p{fd_, 0, 0};  // wakes early only on an error or hang-up
        ::poll(&p, 1, nap_ms);
        nap_ms = std::min(nap_ms * 2, 20);
    }
#endif
}

void TcpTransport::abort() noexcept {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    failed_ = true;
    untrack_socket(fd);
    make_abortive(fd);
    ::close(fd);
    lock_.reset();
}

void TcpTransport::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    untrack_socket(fd);
    // Bytes from the printer that nobody read (a status answer that came too
    // late) would turn the close into a reset, which tells the printer that
    // the job was abandoned.
    std::uint8_t unread[256];
    while (::recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0) {
    }
    // The descriptor is released even when close reports an error, so the
    // error must not be retried; only report it.
    const int closed = ::close(fd);
    const int err = errno;
    lock_.reset();
    if (closed != 0 && err != EINTR) {
        throw PrinterError("cannot close the connection to the printer at " + address_ + ": " + errno_text(err));
    }
}

}  // namespace tallyslip
