#include "tallyslip/callback_listener.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace tallyslip {

namespace {

// httplib hands each accepted connection to its task queue. This one starts
// a thread per connection instead of using a fixed pool, and with one
// request per connection (see below) that is a thread per request.
class ThreadPerRequest : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto task = std::make_shared<std::function<void()>>(std::move(fn));
        auto count = active_;
        {
            std::lock_guard lock(count->mutex);
            ++count->running;
        }
        auto run = [count, task] {
            (*task)();
            std::lock_guard lock(count->mutex);
            --count->running;
            count->idle.notify_all();
        };
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            // No thread to be had: serve it here rather than drop it.
            run();
        }
    }

    // Called once the listening socket is closed: the requests still being
    // answered finish before the server's objects go away.
    void shutdown() override {
        std::unique_lock lock(active_->mutex);
        active_->idle.wait(lock, [&] { return active_->running == 0; });
    }

private:
    // Shared with the threads, which may still be unwinding when the queue
    // itself is deleted.
    struct Count {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<Count> active_ = std::make_shared<Count>();
};

}  // namespace

CallbackListener::CallbackListener() {
    server_.new_task_queue = [] { return new ThreadPerRequest; };
    server_.set_address_family(AF_INET);
    // httplib sets SO_REUSEPORT by default, which lets a second server bind
    // a port that another program already listens on. Only SO_REUSEADDR
    // (restarting while old connections linger) is wanted.
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_keep_alive_max_count(1);
    server_.set_payload_max_length(64 * 1024);
    // A failure that escapes a route gives a bare 500: no description of it
    // reaches the browser.
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.body.clear();
    });
}

bool CallbackListener::bind(int port) { return server_.bind_to_port("127.0.0.1", port); }

void CallbackListener::serve() { server_.listen_after_bind(); }

void CallbackListener::stop() { server_.stop(); }

}  // namespace tallyslip
