// The deadlines of the relay connection's socket: every event in every
// state, the timers each state runs, the causes a silent relay is given up
// with, and a timer that goes off early. Time is handed in, so nothing here
// waits.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/live/socket_deadlines.hpp"

namespace tallyslip::gui::live {
namespace {

const char* name_of(SocketState s) {
    switch (s) {
    case SocketState::idle: return "idle";
    case SocketState::opening: return "opening";
    case SocketState::open: return "open";
    case SocketState::awaiting_answer: return "awaiting_answer";
    case SocketState::closing: return "closing";
    case SocketState::closed: return "closed";
    }
    return "?";
}

const char* name_of(SocketEvent e) {
    switch (e) {
    case SocketEvent::opening: return "opening";
    case SocketEvent::connected: return "connected";
    case SocketEvent::message: return "message";
    case SocketEvent::pong: return "pong";
    case SocketEvent::ping_due: return "ping_due";
    case SocketEvent::deadline_passed: return "deadline_passed";
    case SocketEvent::close_asked: return "close_asked";
    case SocketEvent::closing_begun: return "closing_begun";
    case SocketEvent::disconnected: return "disconnected";
    }
    return "?";
}

const char* name_of(SocketActionKind k) {
    switch (k) {
    case SocketActionKind::arm_answer_timer: return "arm_answer_timer";
    case SocketActionKind::disarm_answer_timer: return "disarm_answer_timer";
    case SocketActionKind::arm_ping_timer: return "arm_ping_timer";
    case SocketActionKind::disarm_ping_timer: return "disarm_ping_timer";
    case SocketActionKind::send_ping: return "send_ping";
    case SocketActionKind::start_closing_handshake: return "start_closing_handshake";
    case SocketActionKind::give_up: return "give_up";
    }
    return "?";
}

}  // namespace

void PrintTo(SocketState s, std::ostream* os) { *os << name_of(s); }
void PrintTo(SocketActionKind k, std::ostream* os) { *os << name_of(k); }
void PrintTo(const SocketAction& a, std::ostream* os) {
    *os << name_of(a.kind) << "(" << a.delay.count() << " ms, \"" << a.text << "\")";
}

namespace {

using namespace std::chrono_literals;
using S = SocketState;
using E = SocketEvent;
using A = SocketActionKind;

constexpr SocketEvent all_events[] = {E::opening,         E::connected,   E::message,       E::pong,        E::ping_due,
                                      E::deadline_passed, E::close_asked, E::closing_begun, E::disconnected};

// Deadlines with a clock the test moves.
struct Driven {
    TimePoint now = TimePoint{} + 1h;
    SocketDeadlines machine;

    explicit Driven(std::chrono::milliseconds ping_interval = 30s, std::chrono::milliseconds answer_deadline = 10s)
        : machine(ping_interval, answer_deadline) {}
    Driven(const Driven&) = delete;

    std::vector<SocketAction> on(SocketEvent e) { return machine.handle(e, now); }
    std::vector<SocketAction> after(std::chrono::nanoseconds later, SocketEvent e) {
        now += later;
        return on(e);
    }

    // The same way into each state every time.
    void reach(SocketState s) {
        switch (s) {
        case S::idle: return;
        case S::opening: on(E::opening); return;
        case S::open: on(E::opening), on(E::connected); return;
        case S::awaiting_answer: on(E::opening), on(E::connected), on(E::ping_due); return;
        case S::closing: on(E::opening), on(E::connected), on(E::close_asked); return;
        case S::closed: on(E::opening), on(E::connected), on(E::disconnected); return;
        }
    }
};

std::vector<SocketActionKind> kinds(const std::vector<SocketAction>& actions) {
    std::vector<SocketActionKind> k;
    for (const SocketAction& a : actions) k.push_back(a.kind);
    return k;
}

// Entering a state sets both its timers, then the row's effect follows.
std::vector<SocketActionKind> to(SocketState s, std::vector<SocketActionKind> effect = {}) {
    std::vector<SocketActionKind> k;
    switch (s) {
    case S::opening:
    case S::awaiting_answer:
    case S::closing: k = {A::arm_answer_timer, A::disarm_ping_timer}; break;
    case S::open: k = {A::disarm_answer_timer, A::arm_ping_timer}; break;
    case S::idle:
    case S::closed: k = {A::disarm_answer_timer, A::disarm_ping_timer}; break;
    }
    k.insert(k.end(), effect.begin(), effect.end());
    return k;
}
const std::vector<SocketActionKind> nothing;

TEST(SocketDeadlines, EveryEventInEveryState) {
    struct Cell {
        SocketState state;
        SocketEvent event;
        SocketState next;
        std::vector<SocketActionKind> actions;
    };
    const Cell table[] = {
        {S::idle, E::opening, S::opening, to(S::opening)},
        {S::idle, E::connected, S::idle, nothing},
        {S::idle, E::message, S::idle, nothing},
        {S::idle, E::pong, S::idle, nothing},
        {S::idle, E::ping_due, S::idle, nothing},
        {S::idle, E::deadline_passed, S::idle, nothing},
        {S::idle, E::close_asked, S::idle, nothing},
        {S::idle, E::closing_begun, S::idle, nothing},
        {S::idle, E::disconnected, S::closed, to(S::closed)},

        {S::opening, E::opening, S::opening, nothing},
        {S::opening, E::connected, S::open, to(S::open)},
        {S::opening, E::message, S::opening, nothing},
        {S::opening, E::pong, S::opening, nothing},
        {S::opening, E::ping_due, S::opening, nothing},
        {S::opening, E::deadline_passed, S::closed, to(S::closed, {A::give_up})},
        {S::opening, E::close_asked, S::closing, to(S::closing, {A::start_closing_handshake})},
        {S::opening, E::closing_begun, S::closing, to(S::closing)},
        {S::opening, E::disconnected, S::closed, to(S::closed)},

        {S::open, E::opening, S::open, nothing},
        {S::open, E::connected, S::open, nothing},
        // Silence, and speech, with no ping out move no timer.
        {S::open, E::message, S::open, nothing},
        {S::open, E::pong, S::open, to(S::open)},
        {S::open, E::ping_due, S::awaiting_answer, to(S::awaiting_answer, {A::send_ping})},
        {S::open, E::deadline_passed, S::open, nothing},
        {S::open, E::close_asked, S::closing, to(S::closing, {A::start_closing_handshake})},
        {S::open, E::closing_begun, S::closing, to(S::closing)},
        {S::open, E::disconnected, S::closed, to(S::closed)},

        {S::awaiting_answer, E::opening, S::awaiting_answer, nothing},
        {S::awaiting_answer, E::connected, S::awaiting_answer, nothing},
        {S::awaiting_answer, E::message, S::awaiting_answer, to(S::awaiting_answer)},
        {S::awaiting_answer, E::pong, S::open, to(S::open)},
        {S::awaiting_answer, E::ping_due, S::awaiting_answer, nothing},
        {S::awaiting_answer, E::deadline_passed, S::closed, to(S::closed, {A::give_up})},
        {S::awaiting_answer, E::close_asked, S::closing, to(S::closing, {A::start_closing_handshake})},
        {S::awaiting_answer, E::closing_begun, S::closing, to(S::closing)},
        {S::awaiting_answer, E::disconnected, S::closed, to(S::closed)},

        {S::closing, E::opening, S::closing, nothing},
        {S::closing, E::connected, S::closing, nothing},
        {S::closing, E::message, S::closing, to(S::closing)},
        // A pong for a ping sent before the close does not end the
        // handshake's bound.
        {S::closing, E::pong, S::closing, nothing},
        {S::closing, E::ping_due, S::closing, nothing},
        {S::closing, E::deadline_passed, S::closed, to(S::closed, {A::give_up})},
        {S::closing, E::close_asked, S::closing, nothing},
        {S::closing, E::closing_begun, S::closing, nothing},
        {S::closing, E::disconnected, S::closed, to(S::closed)},
    };
    for (const Cell& c : table) {
        SCOPED_TRACE(std::string(name_of(c.state)) + " x " + name_of(c.event));
        Driven d;
        d.reach(c.state);
        ASSERT_EQ(d.machine.state(), c.state);
        // Late enough for any deadline set on the way to be due.
        EXPECT_EQ(kinds(d.after(10s, c.event)), c.actions);
        EXPECT_EQ(d.machine.state(), c.next);
    }
    // Closed is closed, whatever comes and however late.
    for (SocketState from : {S::opening, S::awaiting_answer, S::closing}) {
        Driven d;
        d.reach(from);
        d.after(10s, E::deadline_passed);
        for (SocketEvent e : all_events) {
            EXPECT_EQ(d.after(1h, e), std::vector<SocketAction>{}) << name_of(from) << ", then " << name_of(e);
        }
        EXPECT_EQ(d.machine.state(), S::closed);
    }
}

// What the socket is told, with the delays, through a connection's life:
// a ping answered, a ping whose pong waits behind a slow message, one
// never answered.
TEST(SocketDeadlines, TheTimersOfAConnectionStepByStep) {
    Driven d(30s, 10s);
    struct Step {
        std::chrono::milliseconds later;
        SocketEvent event;
        std::vector<SocketAction> actions;
    };
    const Step steps[] = {
        {0s, E::opening, {{A::arm_answer_timer, 10s}, {A::disarm_ping_timer}}},
        // Connected 4 s later, the open callback 50 s after that: the first
        // ping is counted from the callback's end.
        {54s, E::connected, {{A::disarm_answer_timer}, {A::arm_ping_timer, 30s}}},
        {30s, E::ping_due, {{A::arm_answer_timer, 10s}, {A::disarm_ping_timer}, {A::send_ping}}},
        {1s, E::pong, {{A::disarm_answer_timer}, {A::arm_ping_timer, 30s}}},
        {30s, E::ping_due, {{A::arm_answer_timer, 10s}, {A::disarm_ping_timer}, {A::send_ping}}},
        // A message whose callback ended 8 s after the ping: the relay is
        // there, the pong gets 10 s from the callback's end.
        {8s, E::message, {{A::arm_answer_timer, 10s}, {A::disarm_ping_timer}}},
        {9s, E::pong, {{A::disarm_answer_timer}, {A::arm_ping_timer, 30s}}},
        {30s, E::ping_due, {{A::arm_answer_timer, 10s}, {A::disarm_ping_timer}, {A::send_ping}}},
        {10s,
         E::deadline_passed,
         {{A::disarm_answer_timer},
          {A::disarm_ping_timer},
          {A::give_up, 0ms, "the relay did not answer a ping within 10 s"}}},
        // The socket's own close after the give-up is no closing handshake.
        {0s, E::closing_begun, {}},
        {0s, E::disconnected, {}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + ": " + name_of(s.event));
        EXPECT_EQ(d.after(s.later, s.event), s.actions);
    }
    EXPECT_FALSE(d.machine.closing_handshake());
}

TEST(SocketDeadlines, ASilentRelayIsGivenUpWithWhatItFailedToDoAndTheDeadline) {
    struct Case {
        SocketState state;  // the deadline's
        std::chrono::milliseconds deadline;
        std::string cause;
    };
    const Case cases[] = {
        {S::opening, 300ms, "the relay did not complete the connection within 300 ms"},
        {S::opening, 10s, "the relay did not complete the connection within 10 s"},
        {S::awaiting_answer, 1s, "the relay did not answer a ping within 1 s"},
        {S::awaiting_answer, 1500ms, "the relay did not answer a ping within 1500 ms"},
        {S::closing, 250ms, "the relay did not answer the closing handshake within 250 ms"},
        {S::closing, 0ms, "the relay did not answer the closing handshake within 0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        Driven d(20ms, c.deadline);
        d.reach(c.state);
        const std::vector<SocketAction> actions = d.after(c.deadline, E::deadline_passed);
        ASSERT_FALSE(actions.empty());
        EXPECT_EQ(actions.back(), (SocketAction{A::give_up, 0ms, c.cause}));
        EXPECT_EQ(d.machine.state(), S::closed);
    }
}

// Qt's timers may go off a few percent early: the relay still gets its
// whole deadline, counted from the last time it was set.
TEST(SocketDeadlines, AnAnswerTimerThatGoesOffEarlyIsSetAgainForTheRest) {
    for (SocketState state : {S::opening, S::awaiting_answer, S::closing}) {
        SCOPED_TRACE(name_of(state));
        Driven d(30s, 10s);
        d.reach(state);
        EXPECT_EQ(d.after(9500ms, E::deadline_passed), (std::vector<SocketAction>{{A::arm_answer_timer, 500ms}}));
        // Rounded up: never a timer that would go off early once more.
        EXPECT_EQ(d.after(499999us, E::deadline_passed), (std::vector<SocketAction>{{A::arm_answer_timer, 1ms}}));
        EXPECT_EQ(d.machine.state(), state);
        EXPECT_EQ(kinds(d.after(1us, E::deadline_passed)), to(S::closed, {A::give_up}));
    }

    // A message moved the deadline: the timer set before it counts for
    // nothing, the one set after it does.
    Driven d(30s, 10s);
    d.reach(S::awaiting_answer);
    d.after(6s, E::message);
    EXPECT_EQ(d.after(4s, E::deadline_passed), (std::vector<SocketAction>{{A::arm_answer_timer, 6s}}));
    EXPECT_EQ(d.after(6s, E::deadline_passed).back().kind, A::give_up);
}

// A relay with nothing to say keeps its connection for good while no ping
// of ours waits for an answer: with pings off no timer runs at all.
TEST(SocketDeadlines, WithPingsOffAnOpenConnectionHasNoDeadline) {
    for (std::chrono::milliseconds off : {0ms, -5000ms}) {
        SCOPED_TRACE(off.count());
        Driven d(off, 10s);
        d.on(E::opening);
        EXPECT_EQ(d.after(1s, E::connected),
                  (std::vector<SocketAction>{{A::disarm_answer_timer}, {A::disarm_ping_timer}}));
        for (int hour = 0; hour < 3; ++hour) {
            EXPECT_EQ(d.after(1h, E::deadline_passed), std::vector<SocketAction>{});
            EXPECT_EQ(d.after(1h, E::message), std::vector<SocketAction>{});
        }
        EXPECT_EQ(d.machine.state(), S::open);
    }
}

TEST(SocketDeadlines, TheCloseCodeCountsOnlyAfterAClosingHandshakeNotGivenUp) {
    struct Case {
        const char* name;
        std::vector<SocketEvent> events;
        bool handshake;
    };
    const Case cases[] = {
        {"closed by us", {E::opening, E::connected, E::close_asked, E::closing_begun, E::disconnected}, true},
        {"closed by the relay", {E::opening, E::connected, E::closing_begun, E::disconnected}, true},
        {"closed while opening", {E::opening, E::close_asked, E::disconnected}, true},
        {"lost", {E::opening, E::connected, E::disconnected}, false},
        {"never opened", {E::opening, E::disconnected}, false},
        {"closing handshake unanswered",
         {E::opening, E::connected, E::close_asked, E::deadline_passed, E::closing_begun, E::disconnected},
         false},
        {"ping unanswered",
         {E::opening, E::connected, E::ping_due, E::deadline_passed, E::closing_begun, E::disconnected},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        for (SocketEvent e : c.events) d.after(10s, e);
        EXPECT_EQ(d.machine.state(), S::closed);
        EXPECT_EQ(d.machine.closing_handshake(), c.handshake);
    }
}

TEST(SocketDeadlines, ANegativeAnswerDeadlineIsRefused) {
    EXPECT_THROW(SocketDeadlines(30s, -1ms), std::invalid_argument);
}

}  // namespace
}  // namespace tallyslip::gui::live
