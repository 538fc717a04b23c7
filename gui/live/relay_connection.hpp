#pragma once

// The WebSocket client of the order relay (RFC 6455, Qt WebSockets
// underneath). One object is one connection attempt: `run_forever` connects
// and serves the callbacks on the calling thread until the connection ends;
// `close` may be called from any thread and never waits for the run.
//
// Guarantees the live-order dialog builds on:
// - the open callback runs before any message is read, so whatever it sends
//   goes out before anything the relay sends is handled;
// - messages are delivered one at a time, in arrival order, the next only
//   after the callback for the previous one has returned;
// - a failure of the connection, and a failure raised in a callback, goes to
//   the error callback; when the connection ends the close callback runs
//   last and the run returns, and `failure()` then tells what ended it;
// - messages that arrive until the connection has ended are delivered, even
//   after a close was asked for: what becomes of them is the callbacks'
//   business, so that none is dropped unseen;
// - for a wss URL the relay's certificate and host name are verified against
//   the certificates of the CA file only, never the system store;
// - a relay that stops answering is noticed: the connection must be open,
//   each ping (with keep-alive on) answered and a closing handshake
//   completed within the answer deadline, or the connection is given up as
//   dead. Only the relay's silence counts: the time a callback holds the
//   run's thread is never held against it, and any message from the relay
//   shows that it is still there. The rules are SocketDeadlines' (see
//   socket_deadlines.hpp); the connection only carries them out.
// - no reconnection: one object is one connection; the caller decides
//   whether to make another.
//
// With the environment variable TALLYSLIP_LOOPBACK_ONLY set to anything but
// the empty text, only relays on loopback hosts are ever contacted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "gui/live/socket_deadlines.hpp"

class QObject;
class QString;
class QTimer;
class QWebSocket;

namespace tallyslip::gui {

// Sending on a connection that is not open, or that is being closed.
class RelayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What kind of failure ended a connection, for deciding whether another
// attempt can help.
enum class RelayFailureKind {
    settings,     // no URL, not a ws:// or wss:// URL, a host the loopback-only rule refuses
    certificate,  // the relay's certificate failed verification
    network,      // refused, lost, timed out, the relay silent: anything else
};

struct RelayFailure {
    RelayFailureKind kind;
    std::string description;  // as given to the error callback
};

struct RelayKeepAlive {
    // A WebSocket ping this often while the connection is open; zero sends
    // none.
    std::chrono::milliseconds ping_interval{0};
    // How long the relay has to complete the connection once it is being
    // opened, to answer each ping, and to complete a closing handshake.
    std::chrono::milliseconds answer_deadline{std::chrono::seconds(10)};
};

class RelayConnection {
public:
    using KeepAlive = RelayKeepAlive;

    struct Callbacks {
        std::function<void(RelayConnection&)> on_open;
        std::function<void(RelayConnection&, const std::string& message)> on_message;
        std::function<void(RelayConnection&, const std::string& error)> on_error;
        // Status code and reason of the closing handshake; absent when the
        // connection ended without one (it never opened, or it was lost).
        std::function<void(RelayConnection&, std::optional<int> close_status_code,
                           std::optional<std::string> close_msg)>
            on_close;
    };

    // `url`: absent when no relay is configured; the run then fails at once.
    // Throws std::invalid_argument when the answer deadline is negative.
    RelayConnection(std::optional<std::string> url, Callbacks callbacks, KeepAlive keep_alive = {});
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    // Connects and runs the callbacks on the calling thread until the
    // connection ends. `ca_file` holds the PEM certificates a wss relay must
    // chain to; a missing or unreadable file trusts nothing. Runs once.
    void run_forever(const std::string& ca_file);

    // Sends one text message and hands it to the network before returning.
    // Only from a callback of this connection. Throws RelayError when the
    // connection is not open or a close has been asked for.
    void send(const std::string& text);

    // Asks for the connection to be closed (a normal closing handshake) and
    // returns at once. From any thread; a second call does nothing more.
    void close();

    // The failure of the connection itself that ended it (the first one
    // reported); none when it ended by a closing handshake, from either
    // side. Failures of the callbacks do not count. From the close callback,
    // or after the run has returned.
    const std::optional<RelayFailure>& failure() const { return failure_; }

    // Waits `duration` on the run's thread, for callbacks that must wait for
    // something else. A close asked for meanwhile is carried out at once,
    // and the wait then goes on to its end.
    void pause(std::chrono::milliseconds duration);

private:
    void handle_open();
    void handle_message(const QString& text);
    void report_error(const std::string& description);
    // A failure of the connection: reported, and kept as failure() if it is
    // the first.
    void report_failure(RelayFailureKind kind, const std::string& description);
    void carry_out_close();
    bool close_requested() const { return close_requested_.load(); }
    // What the socket or a timer reported, told to the deadlines, whose
    // actions are carried out at once.
    void feed(live::SocketEvent event);
    void carry_out(const live::SocketAction& action);

    const std::optional<std::string> url_;
    Callbacks callbacks_;

    // Set on the run's thread while it runs; read by close() under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    QObject* run_context_ = nullptr;
    std::atomic<bool> close_requested_{false};

    // Touched by the run's thread only; the socket and its timers only while
    // it runs.
    live::SocketDeadlines deadlines_;
    QWebSocket* socket_ = nullptr;
    QTimer* answer_timer_ = nullptr;
    QTimer* ping_timer_ = nullptr;
    bool ran_ = false;
    bool close_carried_out_ = false;
    std::optional<RelayFailure> failure_;
};

}  // namespace tallyslip::gui
