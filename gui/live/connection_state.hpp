#pragma once

// The state of the live-order dialog's connection to the order relay, and
// the one place that decides what becomes of it: one connection per dialog,
// reconnection with back-off after every end the operator did not ask for,
// and the text the dialog shows for it.
//
// The machine only decides. It reads no clock, starts no thread and holds no
// socket: the dialog feeds it events with the time they happened and carries
// out the actions it returns, in their order (the log line first, so the log
// tells what was decided before the connection's own lines follow). Keep-alive
// pings are the connection's business; a connection whose ping went
// unanswered simply reports an end.
//
// When a connection ends:
// - retryable (network or TLS failure, the relay's close, an unanswered
//   ping, any other error): retried after 1 s, 2 s, 4 s ... at most 60 s,
//   each delay +-20 % at random so that many dialogs do not return to the
//   relay at once. The count starts afresh once a connection has stayed
//   open 60 s, and at the operator's Connect.
// - certificate (the relay's certificate failed verification): retried at
//   the cap only (60 s +-20 %), since a certificate is not mended in
//   seconds; the text says so.
// - permanent (no relay URL, a URL that is not ws:// or wss://, a host that
//   the loopback-only rule refuses): a fault of the settings that retrying
//   cannot mend. "Not connected: <cause>" until the operator presses Connect
//   again, which reads the settings again.
// The operator's Close ends everything for good: the dialog is going away.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallyslip::gui::live {

using TimePoint = std::chrono::steady_clock::time_point;

// Numbers the connections that one machine starts: 1, 2, 3 ...; 0 while none
// has been started.
using Generation = std::uint64_t;

// Each call gives the jitter of one retry delay, a value in [-1, 1]: -1 is
// 20 % shorter, 1 is 20 % longer.
using JitterSource = std::function<double()>;

// A jitter source drawing from a std::mt19937 seeded with `seed`.
JitterSource seeded_jitter(std::uint32_t seed);

enum class State {
    idle,                  // never connected
    connecting,            // being set up: TCP, TLS, the WebSocket handshake
    open,                  // the connection is open
    waiting_to_reconnect,  // ended; a retry is scheduled
    ended,                 // ended for good until the operator connects again
    closed,                // the dialog was closed; nothing starts a connection again
};

enum class EndKind { retryable, certificate, permanent };

// Events. Those that concern a started connection, or the retry after it,
// carry that connection's generation: an event of a connection that has
// since been replaced or closed changes nothing.
struct Connect {};  // the Connect button
struct Opened {
    Generation generation;
};
struct Ended {
    Generation generation;
    EndKind kind;
    std::string cause;  // in the operator's words, shown after "Not connected: " and the like
};
struct RetryDue {  // the timer of a schedule_retry went off
    Generation generation;
};
struct Close {};  // the Close button, or the window closed
using Event = std::variant<Connect, Opened, Ended, RetryDue, Close>;

enum class ActionKind {
    log,                  // log `text` at INFO
    show,                 // show `text` as the connection's state
    set_connect_enabled,  // enable the Connect button or not, after `enabled`
    start_connection,     // start a new connection (and its sign-in) as `generation`
    close_connection,     // close the connection `generation`; its late events are ignored
    schedule_retry,       // after `delay`, hand back RetryDue{`generation`}
    cancel_retry,         // forget the scheduled retry
};

struct Action {
    ActionKind kind;
    Generation generation = 0;
    std::chrono::milliseconds delay{0};
    std::string text{};
    bool enabled = false;

    bool operator==(const Action&) const = default;
};

class ConnectionStateMachine {
public:
    // Throws std::invalid_argument when `jitter` is empty.
    explicit ConnectionStateMachine(JitterSource jitter);

    // Decides what `event`, which happened at `now`, does. An event that
    // changes nothing gives no action. Throws std::out_of_range when the
    // jitter source gives a value outside [-1, 1]; the machine is then left
    // as it was.
    std::vector<Action> handle(const Event& event, TimePoint now);

    State state() const { return state_; }
    // The connection started last; 0 before the first.
    Generation generation() const { return generation_; }
    // What the dialog shows now ("Not connected" before the first Connect).
    const std::string& text() const { return text_; }
    // Whether the Connect button is enabled now: only in idle and ended.
    bool connect_enabled() const;

private:
    JitterSource jitter_;
    State state_ = State::idle;
    Generation generation_ = 0;
    int attempts_ = 0;  // reconnections since the count last started afresh
    std::optional<TimePoint> opened_at_;
    std::string text_;
};

}  // namespace tallyslip::gui::live
