#pragma once

// How long the order relay may stay silent on one connection, and the one
// place that decides it. The relay connection feeds the machine what its
// socket and timers report, with the time it happened, and carries out the
// actions it returns, in their order; the machine reads no clock and holds
// no socket or timer.
//
// The rules, with D the answer deadline and P the ping interval:
// - opening: the relay has D, from the start of the opening, to complete
//   TCP, TLS and the WebSocket handshake.
// - open: no deadline at all. Silence with no ping waiting for its answer is
//   a relay with nothing to say (a shop with no orders), not a dead one.
//   With P above zero a ping is due P after the open callback has returned,
//   and P after each pong; messages do not move it.
// - a ping out: the relay has D to answer it. Any message from the relay
//   shows that it is still there: D starts again from the end of the
//   message's callback, so a pong queued behind a slow message is not held
//   against the relay.
// - closing (a closing handshake begun by either side, a close asked for
//   included): ping off, D for the handshake to complete; a message starts D
//   again, a pong changes nothing. The socket closes only once what is
//   unsent has been taken, and a relay gone from the network would leave it
//   closing for many minutes.
// - a deadline missed: the connection is given up as a network failure,
//   "the relay did not <what> within <D>", and dropped without a closing
//   handshake (a silent relay would not answer one); the socket's own close
//   that follows is not a closing handshake.
// - the socket closed, from either side or lost: no timer runs.
// Every state sets both timers whole on entry (a re-entry starts them
// again); the row's own effect comes after them, since carrying it out may
// report the socket's next events at once. A socket error changes no
// deadline: the connection reports it as it comes, and the close of the
// socket that follows is what the machine hears.
//
// The times of timers that go off count for nothing but the deadline: one
// that goes off before the deadline (Qt's timers may be a few percent early)
// is started again for the rest, so the relay always gets its whole D.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallyslip::gui::live {

using TimePoint = std::chrono::steady_clock::time_point;

enum class SocketState {
    idle,             // the socket is not being opened yet
    opening,          // TCP, TLS and the WebSocket handshake under way
    open,             // open, with no ping waiting for its answer
    awaiting_answer,  // open, a ping waiting for its answer
    closing,          // a closing handshake under way
    closed,           // closed, or given up
};

enum class SocketEvent {
    opening,          // the socket has started opening
    connected,        // the WebSocket handshake completed, and the open callback has returned
    message,          // a message arrived, and its callback has returned
    pong,             // a pong arrived
    ping_due,         // the ping timer went off
    deadline_passed,  // the answer timer went off
    close_asked,      // a close asked for is to be carried out now
    closing_begun,    // the socket began a closing handshake: the relay's, or one of its own
    disconnected,     // the socket is closed (a closing handshake, a loss, an abort)
};

enum class SocketActionKind {
    arm_answer_timer,         // start the answer timer for `delay`, again if it runs
    disarm_answer_timer,      // stop the answer timer
    arm_ping_timer,           // start the ping timer for `delay`, again if it runs
    disarm_ping_timer,        // stop the ping timer
    send_ping,                // send a WebSocket ping
    start_closing_handshake,  // send the normal closing handshake (1000) and hand it to the network
    give_up,                  // report `text` as the network failure that ends the connection, then drop it
};

struct SocketAction {
    SocketActionKind kind;
    std::chrono::milliseconds delay{0};
    std::string text{};

    bool operator==(const SocketAction&) const = default;
};

class SocketDeadlines {
public:
    // A ping every `ping_interval` while open; zero or less sends none.
    // Throws std::invalid_argument when `answer_deadline` is negative.
    SocketDeadlines(std::chrono::milliseconds ping_interval, std::chrono::milliseconds answer_deadline);

    // Decides what `event`, which happened at `now`, does. An event that
    // changes nothing gives no action.
    std::vector<SocketAction> handle(SocketEvent event, TimePoint now);

    SocketState state() const { return state_; }

    // Whether a closing handshake began that was not given up on: only then
    // do the socket's close code and reason tell how the connection ended.
    bool closing_handshake() const { return closing_handshake_ && !given_up_; }

private:
    std::vector<SocketAction> enter(SocketState next, TimePoint now);

    const std::chrono::milliseconds ping_interval_;
    const std::chrono::milliseconds answer_deadline_;
    SocketState state_ = SocketState::idle;
    std::optional<TimePoint> answer_due_;  // while the answer timer runs
    bool closing_handshake_ = false;
    bool given_up_ = false;
};

}  // namespace tallyslip::gui::live
