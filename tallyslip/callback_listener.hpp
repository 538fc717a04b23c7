#pragma once

// The HTTP server that the browser comes back to after signing in. It
// listens on 127.0.0.1 only, never on another address; a port that another
// program holds makes binding fail instead of being shared; and every
// request is served on a thread of its own, so a slow token exchange never
// holds up the next request.

#include <httplib.h>

#include <memory>

namespace tallyslip {

class CallbackListener {
public:
    CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    // Where the routes are added, before serve().
    httplib::Server& routes() { return server_; }

    // Binds 127.0.0.1:`port`; false when that fails (the port is taken).
    bool bind(int port);
    // Serves until stop(); waits for the requests in progress before it
    // returns.
    void serve();
    // Ends serve() from another thread; does nothing before serve() runs.
    void stop();
    bool serving() const { return server_.is_running(); }

private:
    httplib::Server server_;
};

}  // namespace tallyslip
