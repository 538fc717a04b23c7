#include "gui/live/connection_state.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <type_traits>

namespace tallyslip::gui::live {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds first_delay = 1s;
constexpr std::chrono::milliseconds delay_cap = 60s;
constexpr double jitter_share = 0.2;
// A connection that lasted this long was a good one: whatever failed before
// it is forgotten. A shorter one (the relay accepts, then drops at once)
// must not reset the back-off, or a flapping relay would be hammered.
constexpr std::chrono::milliseconds stable_open = 60s;

// The events as the table tells them apart: an end by its kind.
enum class On { connect, opened, ended_retryable, ended_certificate, ended_permanent, retry_due, close };

struct Row {
    State state;
    On event;
    State next;
    std::optional<ActionKind> effect;
};

using S = State;
using A = ActionKind;

// Every transition of the connection. Each row is a change of state: besides
// its effect it logs and shows the new state's text and sets the Connect
// button for it. A pair missing here changes nothing, by design: Connect while
// a connection is under way or due (one connection per dialog), the second
// report of one end (an error, then the close), a retry that is no longer
// due, and anything at all after Close.
constexpr Row transitions[] = {
    // state                   event                  next                     effect
    {S::idle, On::connect, S::connecting, A::start_connection},
    {S::idle, On::close, S::closed, std::nullopt},
    {S::connecting, On::opened, S::open, std::nullopt},
    {S::connecting, On::ended_retryable, S::waiting_to_reconnect, A::schedule_retry},
    {S::connecting, On::ended_certificate, S::waiting_to_reconnect, A::schedule_retry},
    {S::connecting, On::ended_permanent, S::ended, std::nullopt},
    {S::connecting, On::close, S::closed, A::close_connection},
    {S::open, On::ended_retryable, S::waiting_to_reconnect, A::schedule_retry},
    {S::open, On::ended_certificate, S::waiting_to_reconnect, A::schedule_retry},
    {S::open, On::ended_permanent, S::ended, std::nullopt},
    {S::open, On::close, S::closed, A::close_connection},
    {S::waiting_to_reconnect, On::retry_due, S::connecting, A::start_connection},
    {S::waiting_to_reconnect, On::close, S::closed, A::cancel_retry},
    {S::ended, On::connect, S::connecting, A::start_connection},
    {S::ended, On::close, S::closed, std::nullopt},
};

const Row* transition(State state, On event) {
    for (const Row& row : transitions) {
        if (row.state == state && row.event == event) return &row;
    }
    return nullptr;
}

On table_event(const Event& event) {
    return std::visit(
        [](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Connect>) return On::connect;
            if constexpr (std::is_same_v<T, Opened>) return On::opened;
            if constexpr (std::is_same_v<T, RetryDue>) return On::retry_due;
            if constexpr (std::is_same_v<T, Close>) return On::close;
            if constexpr (std::is_same_v<T, Ended>) {
                switch (e.kind) {
                case EndKind::retryable: return On::ended_retryable;
                case EndKind::certificate: return On::ended_certificate;
                case EndKind::permanent: return On::ended_permanent;
                }
                throw std::invalid_argument("an end of a relay connection has an unknown kind");
            }
        },
        event);
}

// The connection an event concerns; none for the operator's buttons.
std::optional<Generation> generation_of(const Event& event) {
    if (const auto* e = std::get_if<Opened>(&event)) return e->generation;
    if (const auto* e = std::get_if<Ended>(&event)) return e->generation;
    if (const auto* e = std::get_if<RetryDue>(&event)) return e->generation;
    return std::nullopt;
}

// The delay before reconnection `attempt` (1, 2, ...), `jitter` in [-1, 1].
std::chrono::milliseconds retry_delay(int attempt, EndKind kind, double jitter) {
    std::chrono::milliseconds base = delay_cap;
    // Doubling stops at the cap, long before the shift could overflow.
    if (kind != EndKind::certificate && attempt <= 7) base = std::min(first_delay * (1 << (attempt - 1)), delay_cap);
    return std::chrono::milliseconds(std::llround(static_cast<double>(base.count()) * (1.0 + jitter_share * jitter)));
}

// The delay as the operator reads it: whole seconds, never "0 s".
long long shown_seconds(std::chrono::milliseconds delay) {
    return std::max(1LL, std::llround(static_cast<double>(delay.count()) / 1000.0));
}

std::string shown_cause(const Ended& end) {
    std::string cause = end.cause.empty() ? "(no cause given)" : end.cause;
    if (end.kind == EndKind::certificate) cause += " (retried once a minute until the certificate is accepted)";
    return cause;
}

}  // namespace

JitterSource seeded_jitter(std::uint32_t seed) {
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine] { return std::uniform_real_distribution<double>(-1.0, 1.0)(*engine); };
}

ConnectionStateMachine::ConnectionStateMachine(JitterSource jitter)
    : jitter_(std::move(jitter)), text_("Not connected") {
    if (!jitter_) throw std::invalid_argument("the relay connection's state machine needs a jitter source");
}

bool ConnectionStateMachine::connect_enabled() const { return state_ == State::idle || state_ == State::ended; }

std::vector<Action> ConnectionStateMachine::handle(const Event& event, TimePoint now) {
    // A replaced or closed connection has nothing more to say.
    const std::optional<Generation> concerns = generation_of(event);
    if (concerns && *concerns != generation_) return {};
    const Row* row = transition(state_, table_event(event));
    if (!row) return {};

    // What the new state holds is worked out in locals first, so that a
    // jitter source at fault leaves the machine as it was.
    Generation generation = generation_;
    int attempts = attempts_;
    std::optional<TimePoint> opened_at = opened_at_;
    std::chrono::milliseconds delay{0};
    std::string text, why;
    switch (row->next) {
    case State::connecting:
        if (std::holds_alternative<Connect>(event)) attempts = 0;  // the operator starts afresh
        ++generation;
        opened_at.reset();
        text = "Connecting...";
        why = attempts == 0 ? " (Connect pressed)" : " (reconnection attempt " + std::to_string(attempts) + ")";
        break;
    case State::open:
        opened_at = now;
        text = "Connected";
        break;
    case State::waiting_to_reconnect: {
        const Ended& end = std::get<Ended>(event);
        if (opened_at && now - *opened_at >= stable_open) attempts = 0;
        ++attempts;
        const double jitter = jitter_();
        if (!(jitter >= -1.0 && jitter <= 1.0)) {
            throw std::out_of_range("the jitter source gave " + std::to_string(jitter) + ", outside [-1, 1]");
        }
        delay = retry_delay(attempts, end.kind, jitter);
        text = "Reconnecting in " + std::to_string(shown_seconds(delay)) + " s (attempt " + std::to_string(attempts) +
               "): " + shown_cause(end);
        break;
    }
    case State::ended: text = "Not connected: " + shown_cause(std::get<Ended>(event)); break;
    case State::closed: text = "Not connected: the dialog was closed"; break;
    case State::idle: throw std::logic_error("no transition leads back to idle");
    }

    const bool enabled = row->next == State::idle || row->next == State::ended;
    const std::string who =
        generation == 0 ? "relay connection: " : "relay connection " + std::to_string(generation) + ": ";
    std::vector<Action> actions{
        {.kind = A::log, .text = who + text + why},
        {.kind = A::show, .text = text},
        {.kind = A::set_connect_enabled, .enabled = enabled},
    };
    if (row->effect) {
        Action effect{.kind = *row->effect};
        // The connection an effect concerns: the new one when starting, the
        // current one when closing or retrying after it.
        if (effect.kind != A::cancel_retry) effect.generation = generation;
        if (effect.kind == A::schedule_retry) effect.delay = delay;
        actions.push_back(std::move(effect));
    }

    state_ = row->next;
    generation_ = generation;
    attempts_ = attempts;
    opened_at_ = opened_at;
    text_ = std::move(text);
    return actions;
}

}  // namespace tallyslip::gui::live
