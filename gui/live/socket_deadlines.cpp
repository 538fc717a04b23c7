#include "gui/live/socket_deadlines.hpp"

#include <optional>
#include <stdexcept>

namespace tallyslip::gui::live {
namespace {

using S = SocketState;
using E = SocketEvent;
using A = SocketActionKind;

struct Row {
    SocketState state;
    SocketEvent event;
    SocketState next;
    std::optional<SocketActionKind> effect;
};

// Every transition of the socket. Each row enters its next state, which sets
// both timers for it, then carries out its effect. A pair missing here
// changes nothing, by design: a timer that went off after its state was
// left, a message or pong with no deadline to move (silence is no fault
// while no ping is out), a pong during the closing handshake (the handshake
// keeps its bound), a second close, the socket's own close after a give-up,
// and anything at all once closed.
constexpr Row transitions[] = {
    // state              event               next                effect
    {S::idle, E::opening, S::opening, std::nullopt},
    {S::idle, E::disconnected, S::closed, std::nullopt},
    {S::opening, E::connected, S::open, std::nullopt},
    {S::opening, E::deadline_passed, S::closed, A::give_up},
    {S::opening, E::close_asked, S::closing, A::start_closing_handshake},
    {S::opening, E::closing_begun, S::closing, std::nullopt},
    {S::opening, E::disconnected, S::closed, std::nullopt},
    {S::open, E::ping_due, S::awaiting_answer, A::send_ping},
    // A pong nobody waited for still counts the next ping from it.
    {S::open, E::pong, S::open, std::nullopt},
    {S::open, E::close_asked, S::closing, A::start_closing_handshake},
    {S::open, E::closing_begun, S::closing, std::nullopt},
    {S::open, E::disconnected, S::closed, std::nullopt},
    {S::awaiting_answer, E::pong, S::open, std::nullopt},
    {S::awaiting_answer, E::message, S::awaiting_answer, std::nullopt},
    {S::awaiting_answer, E::deadline_passed, S::closed, A::give_up},
    {S::awaiting_answer, E::close_asked, S::closing, A::start_closing_handshake},
    {S::awaiting_answer, E::closing_begun, S::closing, std::nullopt},
    {S::awaiting_answer, E::disconnected, S::closed, std::nullopt},
    {S::closing, E::message, S::closing, std::nullopt},
    {S::closing, E::deadline_passed, S::closed, A::give_up},
    {S::closing, E::disconnected, S::closed, std::nullopt},
};

const Row* transition(SocketState state, SocketEvent event) {
    for (const Row& row : transitions) {
        if (row.state == state && row.event == event) return &row;
    }
    return nullptr;
}

// What the relay failed to do in time, in a state with a deadline.
const char* awaited(SocketState state) {
    switch (state) {
    case S::opening: return "complete the connection";
    case S::awaiting_answer: return "answer a ping";
    case S::closing: return "answer the closing handshake";
    case S::idle:
    case S::open:
    case S::closed: break;
    }
    throw std::logic_error("no deadline is awaited in this state of the socket");
}

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string shown_duration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

SocketDeadlines::SocketDeadlines(std::chrono::milliseconds ping_interval, std::chrono::milliseconds answer_deadline)
    : ping_interval_(ping_interval), answer_deadline_(answer_deadline) {
    if (answer_deadline.count() < 0) {
        throw std::invalid_argument("the relay's answer deadline is negative (" +
                                    std::to_string(answer_deadline.count()) + " ms)");
    }
}

std::vector<SocketAction> SocketDeadlines::handle(SocketEvent event, TimePoint now) {
    if (event == E::deadline_passed && answer_due_ && now < *answer_due_) {
        const auto rest = std::chrono::ceil<std::chrono::milliseconds>(*answer_due_ - now);
        return {{.kind = A::arm_answer_timer, .delay = rest}};
    }
    const Row* row = transition(state_, event);
    if (!row) return {};

    std::string cause;
    if (row->effect == A::give_up) {
        cause = std::string("the relay did not ") + awaited(state_) + " within " + shown_duration(answer_deadline_);
        given_up_ = true;
    }
    std::vector<SocketAction> actions = enter(row->next, now);
    if (row->effect) actions.push_back({.kind = *row->effect, .text = std::move(cause)});
    return actions;
}

std::vector<SocketAction> SocketDeadlines::enter(SocketState next, TimePoint now) {
    const bool answer_awaited = next == S::opening || next == S::awaiting_answer || next == S::closing;
    const bool pinging = next == S::open && ping_interval_.count() > 0;
    state_ = next;
    if (next == S::closing) closing_handshake_ = true;
    std::vector<SocketAction> actions;
    if (answer_awaited) {
        answer_due_ = now + answer_deadline_;
        actions.push_back({.kind = A::arm_answer_timer, .delay = answer_deadline_});
    } else {
        answer_due_.reset();
        actions.push_back({.kind = A::disarm_answer_timer});
    }
    if (pinging) {
        actions.push_back({.kind = A::arm_ping_timer, .delay = ping_interval_});
    } else {
        actions.push_back({.kind = A::disarm_ping_timer});
    }
    return actions;
}

}  // namespace tallyslip::gui::live
