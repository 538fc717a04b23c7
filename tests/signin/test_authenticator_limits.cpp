// What one local client can make the callback listener hold: a request head
// that never ends, connections that trickle in a byte at a time, many of them
// at once. Each case drives its clients from the test's own thread (so every
// thread the process gains is the listener's) and measures the process:
// its peak memory (VmHWM) and its thread count (/proc/self/task), not only
// the answers. The listener must answer normally again afterwards.

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "signin/test_authenticator_support.hpp"

using namespace sign_in_test;
using tallyslip::testing::browser_get;

namespace {

// The listener's limits.
constexpr std::size_t head_limit = 16 * 1024;
constexpr int served_at_once = 16;
// What a client may add to the process's peak memory, whatever it sends.
// AddressSanitizer gives every thread a larger stack and keeps freed memory
// in quarantine, so the 16 threads served at once weigh more there; an
// unbounded listener still grows by hundreds of MB.
#if defined(__SANITIZE_ADDRESS__)
constexpr long memory_limit_kb = 48 * 1024;
#else
constexpr long memory_limit_kb = 16 * 1024;
#endif

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Starts the peak (VmHWM) afresh from the present resident size.
void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) throw std::runtime_error("cannot reset the peak memory through /proc/self/clear_refs");
}

// The thread count once no thread has come or gone for a while: a thread
// that has just answered may still be on its way out.
int settled_thread_count() {
    int last = thread_count(), same = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (same < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int now = thread_count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

const std::string request_line = "GET /success HTTP/1.1\r\nHost: 127.0.0.1:3001\r\n";

// A complete request head of exactly `size` bytes: header lines of at most
// 1000 bytes, well within any per-line limit, up to the blank line.
std::string request_head_of_size(std::size_t size) {
    std::string head = request_line;
    std::size_t fill = size - head.size() - 2;
    for (int k = 0; fill > 0; ++k) {
        std::size_t line = std::min<std::size_t>(fill, 1000);
        if (fill - line > 0 && fill - line < 40) line = fill - 40;  // leave room for one more line
        std::string name = "X-Fill-" + std::to_string(k) + ": ";
        head += name + std::string(line - name.size() - 2, 'a') + "\r\n";
        fill -= line;
    }
    return head + "\r\n";
}

// 64 KB of header lines, sent over and over by a client that floods.
const std::string& flood_block() {
    static const std::string block = [] {
        std::string b;
        for (int k = 0; k < 64; ++k) {
            std::string name = "X-Flood-" + std::to_string(1000 + k) + ": ";
            b += name + std::string(1024 - name.size() - 2, 'b') + "\r\n";
        }
        return b;
    }();
    return block;
}

// One connection to the listener, non-blocking, driven by the test thread.
struct Client {
    int fd = -1;
    std::string pending;     // bytes to send as soon as the socket takes them
    std::size_t flood = 0;   // flood bytes still to send after `pending`
    std::string answer;      // everything the listener sent
    bool connected = false;  // the socket has become writable
    bool ended = false;      // the listener closed or reset the connection

    // Connects without waiting: the first bytes go out once the socket is
    // writable, and no client stands still while others connect.
    explicit Client(std::string opening, std::size_t flood_bytes = 0)
        : pending(std::move(opening)), flood(flood_bytes) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(3001);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            throw std::runtime_error(std::string("cannot connect to 127.0.0.1:3001: ") + std::strerror(errno));
    }
    ~Client() { end(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void end() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        ended = true;
    }
    bool wants_to_send() const { return !ended && (!connected || !pending.empty() || flood > 0); }

    void receive() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                answer.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            end();  // end of stream or reset
            return;
        }
    }

    void send_some() {
        while (wants_to_send()) {
            if (pending.empty()) {
                std::size_t n = std::min(flood, flood_block().size());
                pending.assign(flood_block(), 0, n);
                flood -= n;
            }
            ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) end();
                return;
            }
            pending.erase(0, static_cast<std::size_t>(n));
        }
    }

    // The status code of the answer; "" when none came.
    std::string status() const { return answer.size() >= 12 ? answer.substr(9, 3) : answer; }
};

struct LimitCase {
    const char* name;
    int connections = 1;
    std::string opening;    // what every client sends at once
    std::size_t flood = 0;  // header bytes the client then sends as fast as they are taken
    bool trickle = false;   // then one byte every 200 ms, for as long as the connection lasts
    std::string status{};   // every client's answer: its status code, "" for none
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ListenerLimits : public SignInTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ListenerLimits, HoldsLittleAndGoesOnServing) {
    const LimitCase& c = GetParam();
    start_first_sign_in(signed_in_.callback());
    const int idle_threads = settled_thread_count();
    reset_peak_memory();
    const long resident_kb = status_kb("VmRSS");

    std::vector<std::unique_ptr<Client>> clients;
    int most_threads = thread_count();
    auto next_byte = std::chrono::steady_clock::now();
    const auto give_up = std::chrono::steady_clock::now() + patience;
    auto open = [&] {
        return std::count_if(clients.begin(), clients.end(), [](const auto& client) { return !client->ended; });
    };
    auto connecting = [&] {
        return std::count_if(clients.begin(), clients.end(),
                             [](const auto& client) { return !client->connected && !client->ended; });
    };
    while ((open() > 0 || std::ssize(clients) < c.connections) && std::chrono::steady_clock::now() < give_up) {
        // A few connections under way at a time: more would overflow the
        // listening socket's queue, and the kernel, not the listener, would
        // turn them away.
        while (std::ssize(clients) < c.connections && connecting() < 4)
            clients.push_back(std::make_unique<Client>(c.opening, c.flood));
        if (c.trickle && std::chrono::steady_clock::now() >= next_byte) {
            for (auto& client : clients)
                if (!client->ended) client->pending += 'a';
            next_byte += std::chrono::milliseconds(200);
        }
        std::vector<pollfd> fds;
        std::vector<Client*> polled;
        for (auto& client : clients) {
            if (client->ended) continue;
            fds.push_back({client->fd, static_cast<short>(POLLIN | (client->wants_to_send() ? POLLOUT : 0)), 0});
            polled.push_back(client.get());
        }
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) polled[i]->receive();
            if (fds[i].revents & POLLOUT) {
                polled[i]->connected = true;
                polled[i]->send_some();
            }
        }
        most_threads = std::max(most_threads, thread_count());
    }
    const long peak_growth_kb = status_kb("VmHWM") - resident_kb;

    EXPECT_EQ(open(), 0) << "connections the listener still holds";
    std::map<std::string, int> statuses;
    for (const auto& client : clients) ++statuses[client->status()];
    EXPECT_EQ(statuses, (std::map<std::string, int>{{c.status, c.connections}}));
    EXPECT_LE(most_threads - idle_threads, std::min(c.connections, served_at_once));
    EXPECT_LT(peak_growth_kb, memory_limit_kb);

    // Nothing stays behind, and the next browser is served.
    clients.clear();
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (thread_count() > idle_threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(thread_count(), idle_threads);
    EXPECT_EQ(browser_get(listener_origin + "/success").status, 200);
}

const std::string slow_opening = request_line + "X-Slow: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerLimits,
    ::testing::Values(
        LimitCase{.name = "head_at_the_limit", .opening = request_head_of_size(head_limit), .status = "200"},
        LimitCase{.name = "head_one_byte_over", .opening = request_head_of_size(head_limit + 1), .status = "431"},
        LimitCase{.name = "huge_head", .opening = request_line, .flood = 64 << 20, .status = "431"},
        LimitCase{.name = "slow_request_past_the_deadline", .opening = slow_opening, .trickle = true},
        LimitCase{.name = "many_slow_connections", .connections = 300, .opening = slow_opening, .trickle = true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(RequestHeads, HaveTheSizeAsked) {
    for (std::size_t size : {head_limit, head_limit + 1, std::size_t{2000}, std::size_t{1001}}) {
        std::string head = request_head_of_size(size);
        EXPECT_EQ(head.size(), size);
        EXPECT_EQ(head.find("\r\n\r\n"), size - 4);
    }
}

}  // namespace
