#include "signin/callback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tallyslip {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `sock` is ready for `events`; false once `deadline` has
// passed or the socket failed.
bool wait_until_ready(socket_t sock, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{sock, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

void address_of(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    char text[INET_ADDRSTRLEN] = "";
    if (rc == 0 && a.sin_family == AF_INET) ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = rc == 0 ? ntohs(a.sin_port) : 0;
}

void close_connection(socket_t sock) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// One connection, read under a single deadline for the whole request rather
// than a time-out per read. The head is read first, up to a bound, so
// httplib only ever parses a head that is complete and small (on its own
// it keeps every header line it is sent); the bytes read past the head are
// handed to it before the socket is read again.
class RequestStream : public httplib::Stream {
public:
    RequestStream(socket_t sock, Clock::time_point deadline) : sock_(sock), read_deadline_(deadline) {}

    enum class Head { complete, too_large, incomplete };

    Head read_head(std::size_t limit) {
        char chunk[4096];
        std::size_t searched = 0;
        while (head_.size() < limit) {
            if (!wait_until_ready(sock_, POLLIN, read_deadline_)) return Head::incomplete;
            ssize_t n = ::recv(sock_, chunk, std::min(sizeof chunk, limit - head_.size()), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return Head::incomplete;
            head_.append(chunk, static_cast<std::size_t>(n));
            // httplib ends the head at the first line that is just CRLF.
            if (head_.find("\n\r\n", searched) != std::string::npos) return Head::complete;
            searched = head_.size() < 2 ? 0 : head_.size() - 2;
        }
        return Head::too_large;
    }

    // Answers 431 and lets the client finish sending (until the deadline)
    // before the connection closes: closing with its bytes unread would
    // reset the connection, and the client might never see the answer.
    void refuse_head() {
        constexpr std::string_view answer =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        for (std::size_t sent = 0; sent < answer.size();) {
            ssize_t n = write(answer.data() + sent, answer.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(sock_, SHUT_WR);
        char sink[4096];
        while (wait_until_ready(sock_, POLLIN, read_deadline_)) {
            ssize_t n = ::recv(sock_, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    bool is_readable() const override {
        return read_ < head_.size() || wait_until_ready(sock_, POLLIN, read_deadline_);
    }

    bool is_writable() const override {
        // The answer has a deadline of its own, from its first byte: the
        // route may have waited long for the identity provider.
        if (!write_deadline_) write_deadline_ = Clock::now() + CallbackListener::request_deadline;
        return wait_until_ready(sock_, POLLOUT, *write_deadline_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (read_ < head_.size()) {
            std::size_t n = std::min(size, head_.size() - read_);
            std::memcpy(ptr, head_.data() + read_, n);
            read_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            if (!wait_until_ready(sock_, POLLIN, read_deadline_)) return -1;
            ssize_t n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!is_writable()) return -1;
            ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    socket_t sock_;
    Clock::time_point read_deadline_;
    mutable std::optional<Clock::time_point> write_deadline_;
    std::string head_;      // the bytes read by read_head
    std::size_t read_ = 0;  // how many of them httplib has read
};

// The connections being served. Shared with their threads, which may still
// be unwinding when the server itself is deleted.
struct Slots {
    std::mutex mutex;
    std::condition_variable idle;
    int busy = 0;

    bool take() {
        std::lock_guard lock(mutex);
        if (busy >= CallbackListener::max_requests_at_once) return false;
        ++busy;
        return true;
    }
    void give_back() {
        std::lock_guard lock(mutex);
        --busy;
        idle.notify_all();
    }
    void wait_until_idle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] { return busy == 0; });
    }
};

// httplib hands each accepted connection to its task queue. This one runs
// the hand-over at once on the accept thread, where the server decides
// with the socket in hand whether it gets a thread or is closed.
class OnAcceptThread : public httplib::TaskQueue {
public:
    explicit OnAcceptThread(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    // Called once the listening socket is closed: the requests still being
    // answered finish before the server's objects go away.
    void shutdown() override { slots_->wait_until_idle(); }

private:
    std::shared_ptr<Slots> slots_;
};

}  // namespace

class CallbackListener::Server : public httplib::Server {
public:
    Server() {
        new_task_queue = [slots = slots_] { return new OnAcceptThread(slots); };
    }

private:
    // Called on the accept thread for every connection: a thread of its
    // own, or the connection is closed there and then. It is never served
    // on the accept thread, which would stop all others.
    bool process_and_close_socket(socket_t sock) override {
        if (!slots_->take()) {
            close_connection(sock);
            return false;
        }
        try {
            std::thread([this, sock, slots = slots_] {
                serve_connection(sock);
                slots->give_back();
            }).detach();
            return true;
        } catch (const std::exception&) {
            // No thread to be had (std::system_error), or no memory for it.
            slots_->give_back();
            close_connection(sock);
            return false;
        }
    }

    // One request per connection.
    void serve_connection(socket_t sock) {
        try {
            RequestStream stream(sock, Clock::now() + request_deadline);
            switch (stream.read_head(max_head_bytes)) {
            case RequestStream::Head::complete: {
                bool closed = false;
                process_request(stream, true, closed, nullptr);
                break;
            }
            case RequestStream::Head::too_large: stream.refuse_head(); break;
            case RequestStream::Head::incomplete: break;
            }
        } catch (...) {
            // The failure of one connection (memory, most likely) ends that
            // connection only; the routes' own failures never get here.
        }
        close_connection(sock);
    }

    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

CallbackListener::CallbackListener() : server_(std::make_unique<Server>()) {
    server_->set_address_family(AF_INET);
    // httplib sets SO_REUSEPORT by default, which lets a second server bind
    // a port that another program already listens on. Only SO_REUSEADDR
    // (restarting while old connections linger) is wanted.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_payload_max_length(64 * 1024);
    // A failure that escapes a route gives a bare 500: no description of it
    // reaches the browser.
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.body.clear();
    });
}

CallbackListener::~CallbackListener() = default;

httplib::Server& CallbackListener::routes() { return *server_; }

bool CallbackListener::bind(int port) { return server_->bind_to_port("127.0.0.1", port); }

void CallbackListener::serve() { server_->listen_after_bind(); }

void CallbackListener::stop() { server_->stop(); }

bool CallbackListener::serving() const { return server_->is_running(); }

}  // namespace tallyslip
