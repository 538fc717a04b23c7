#pragma once

// A network printer on loopback whose reading the test controls: it may
// stop reading after so many bytes of a connection until told to go on, and
// it may read at a steady, slow rate. Its receive buffer is small, so what
// the sender has queued stays with the sender and can be watched for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallyslip::testing {

class ControlledPrinter {
public:
    struct Connection {
        std::vector<std::uint8_t> bytes;
        bool ended = false;
        bool reset = false;  // ended by a reset rather than an orderly close
    };

    explicit ControlledPrinter(int receive_buffer = 4096) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ControlledPrinter() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        cv_.notify_all();
        thread_.join();
        ::close(listener_);
    }
    ControlledPrinter(const ControlledPrinter&) = delete;
    ControlledPrinter& operator=(const ControlledPrinter&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Connection `index` (from 1) reads `bytes` and then stops until resume().
    void pause_after(std::size_t index, std::size_t bytes) {
        std::lock_guard lock(mutex_);
        pause_index_ = index;
        pause_after_ = bytes;
    }
    void resume() {
        std::lock_guard lock(mutex_);
        pause_after_ = std::numeric_limits<std::size_t>::max();
        cv_.notify_all();
    }
    // Reads at most this many bytes a second (0: as fast as they come).
    void set_rate(std::size_t bytes_per_second) { rate_ = bytes_per_second; }

    // Everything that has reached this printer on connection `index`: what
    // it has read and what its kernel holds for it to read.
    std::size_t delivered(std::size_t index) {
        std::lock_guard lock(mutex_);
        if (index == 0 || index > connections_.size()) return 0;
        int queued = 0;
        if (current_fd_ >= 0 && index == connections_.size()) ::ioctl(current_fd_, FIONREAD, &queued);
        return connections_[index - 1].bytes.size() + static_cast<std::size_t>(queued);
    }

    std::size_t received(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index == 0 || index > connections_.size() ? 0 : connections_[index - 1].bytes.size();
    }

    // Waits until connection `index` has brought at least `bytes` bytes.
    void wait_for_bytes(std::size_t index, std::size_t bytes) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] {
            return index <= connections_.size() &&
                   (connections_[index - 1].bytes.size() >= bytes || connections_[index - 1].ended);
        });
    }

    // Waits for connection `index` to end and returns it.
    Connection wait_for_end(std::size_t index) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return index <= connections_.size() && connections_[index - 1].ended; });
        return connections_[index - 1];
    }

private:
    void serve() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                connections_.emplace_back();
                index = connections_.size();
                current_fd_ = fd;
            }
            read_connection(fd, index);
            std::lock_guard lock(mutex_);
            current_fd_ = -1;
            ::close(fd);
        }
    }

    void read_connection(int fd, std::size_t index) {
        std::uint8_t buffer[65536];
        const auto tick = std::chrono::milliseconds(20);
        for (;;) {
            std::size_t allowed = sizeof buffer;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] {
                    return stop_ || index != pause_index_ || connections_[index - 1].bytes.size() < pause_after_;
                });
                if (stop_) return;
                if (index == pause_index_ && pause_after_ != std::numeric_limits<std::size_t>::max())
                    allowed = std::min(allowed, pause_after_ - connections_[index - 1].bytes.size());
            }
            const std::size_t rate = rate_;
            if (rate > 0) allowed = std::min<std::size_t>(allowed, std::max<std::size_t>(1, rate / 50));
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) continue;
            const ssize_t n = ::recv(fd, buffer, allowed, 0);
            const int err = errno;
            bool ended;
            {
                std::lock_guard lock(mutex_);
                Connection& c = connections_[index - 1];
                if (n > 0) {
                    c.bytes.insert(c.bytes.end(), buffer, buffer + n);
                } else if (n == 0 || err != EINTR) {
                    c.ended = true;
                    c.reset = n < 0 && err == ECONNRESET;
                }
                ended = c.ended;
                cv_.notify_all();
            }
            if (ended) return;
            if (rate > 0) std::this_thread::sleep_for(tick);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> rate_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Connection> connections_;
    int current_fd_ = -1;
    std::size_t pause_index_ = 0;
    std::size_t pause_after_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace tallyslip::testing
