#pragma once

// The HTTP server that the browser comes back to after signing in. It
// listens on 127.0.0.1 only, never on another address; a port that another
// program holds makes binding fail instead of being shared; and every
// request is served on a thread of its own, so a slow token exchange never
// holds up the next request.
//
// Any local program can connect, so what one client can make it hold is
// bounded: a request head of at most max_head_bytes (status 431 beyond it),
// at most max_requests_at_once connections served at the same time (any
// more are closed at once, as is a connection no thread can be made for),
// and request_deadline for receiving a whole request, however its bytes
// trickle in. A browser's redirect is a few hundred bytes sent at once.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tallyslip {

class CallbackListener {
public:
    static constexpr std::size_t max_head_bytes = 16 * 1024;
    static constexpr int max_requests_at_once = 16;
    static constexpr std::chrono::seconds request_deadline{10};

    CallbackListener();
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    // Where the routes are added, before serve().
    httplib::Server& routes();

    // Binds 127.0.0.1:`port`; false when that fails (the port is taken).
    bool bind(int port);
    // Serves until stop(); waits for the requests in progress before it
    // returns.
    void serve();
    // Ends serve() from another thread; does nothing before serve() runs.
    void stop();
    bool serving() const;

private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace tallyslip
