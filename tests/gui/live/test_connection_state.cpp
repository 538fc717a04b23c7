// The live connection's state machine: every event in every state, the texts
// the operator reads, the back-off schedule and its jitter. Time and jitter
// are handed in, so nothing here waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui/live/connection_state.hpp"

namespace tallyslip::gui::live {
namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when State gains one. The names feed the traces and PrintTo, where a bare enum would show
// as a number.
const char* name_of(State s) {
    switch (s) {
    case State::idle: return "idle";
    case State::connecting: return "connecting";
    case State::open: return "open";
    case State::waiting_to_reconnect: return "waiting_to_reconnect";
    case State::ended: return "ended";
    case State::closed: return "closed";
    }
    // Reached by a value that no case names; without it such a value would run off the end of a
    // non-void function, which is undefined.
    return "?";
}

const char* name_of(ActionKind k) {
    switch (k) {
    case ActionKind::log: return "log";
    case ActionKind::show: return "show";
    case ActionKind::set_connect_enabled: return "set_connect_enabled";
    case ActionKind::start_connection: return "start_connection";
    case ActionKind::close_connection: return "close_connection";
    case ActionKind::schedule_retry: return "schedule_retry";
    case ActionKind::cancel_retry: return "cancel_retry";
    }
    return "?";
}

}  // namespace

// googletest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace. That is why the unnamed namespace is closed before these three overloads and opened
// again after them.
void PrintTo(State s, std::ostream* os) { *os << name_of(s); }
void PrintTo(ActionKind k, std::ostream* os) { *os << name_of(k); }
// Prints all the fields whatever the kind, so a failed comparison also shows a difference in a
// field that the kind has no use for, such as a delay on a log action.
void PrintTo(const Action& a, std::ostream* os) {
    *os << name_of(a.kind) << "(generation " << a.generation << ", " << a.delay.count() << " ms, \"" << a.text << "\", "
        << (a.enabled ? "enabled" : "disabled") << ")";
}

namespace {

using namespace std::chrono_literals;
using S = State;
using A = ActionKind;

// The events as the table tells them apart.
enum class Ev { connect, opened, ended_retryable, ended_certificate, ended_permanent, retry_due, close };

const char* name_of(Ev e) {
    switch (e) {
    case Ev::connect: return "connect";
    case Ev::opened: return "opened";
    case Ev::ended_retryable: return "ended_retryable";
    case Ev::ended_certificate: return "ended_certificate";
    case Ev::ended_permanent: return "ended_permanent";
    case Ev::retry_due: return "retry_due";
    case Ev::close: return "close";
    }
    return "?";
}

// Builds the machine's event for a table entry. `g` goes into the events that speak of one
// connection; Connect and Close carry no generation, so they cannot be stale. The cause texts are
// fixed because the table test checks kinds and states, not wording.
Event event(Ev e, Generation g) {
    switch (e) {
    case Ev::connect: return Connect{};
    case Ev::opened: return Opened{g};
    case Ev::ended_retryable: return Ended{g, EndKind::retryable, "the relay closed the connection"};
    case Ev::ended_certificate: return Ended{g, EndKind::certificate, "the relay's certificate was refused"};
    case Ev::ended_permanent: return Ended{g, EndKind::permanent, "no relay URL is set"};
    case Ev::retry_due: return RetryDue{g};
    case Ev::close: return Close{};
    }
    // An unknown value throws, so that no made-up event reaches the machine and passes for a real
    // one.
    throw std::logic_error("unknown test event");
}

// A machine with a jitter the test sets and a clock the test moves.
struct Driven {
    // At 0.0 each delay is exactly its step. The machine reads the field through its callback, so
    // a test can change it between two events.
    double jitter = 0.0;
    // Starts an hour past the clock's epoch, so a default-constructed TimePoint is never equal to
    // a time handed in.
    TimePoint now = TimePoint{} + 1h;
    // The callback captures `this`, so the machine is tied to the address of this object and must
    // not outlive it.
    ConnectionStateMachine machine{[this] { return jitter; }};

    Driven() = default;
    // A copied machine would go on reading the jitter of the object it was copied from. Declaring
    // this constructor also removes the implicit default one, hence the line above, and leaves no
    // implicit move.
    Driven(const Driven&) = delete;

    std::vector<Action> on(const Event& e) { return machine.handle(e, now); }
    // Stamps the event with the machine's current generation, so it counts as coming from the
    // connection in hand. Tests of stale events build the event themselves with another number.
    std::vector<Action> on(Ev e) { return on(event(e, machine.generation())); }

    // The same way into each state every time.
    void reach(State s) {
        // Expects a fresh machine in idle and does not check where it arrives; a caller that
        // depends on the state asserts it. Every path but idle's starts one connection, so the
        // generation is 1 afterwards and 0 in idle.
        switch (s) {
        case S::idle: return;
        case S::connecting: on(Ev::connect); return;
        // The comma operator runs its left side first, so the connection is started before it is
        // reported open.
        case S::open: on(Ev::connect), on(Ev::opened); return;
        case S::waiting_to_reconnect: on(Ev::connect), on(Ev::ended_retryable); return;
        case S::ended: on(Ev::connect), on(Ev::ended_permanent); return;
        case S::closed: on(Ev::connect), on(Ev::close); return;
        }
    }

    // The schedule_retry among `actions`; fails the test when there is none.
    Action retry(const std::vector<Action>& actions) {
        for (const Action& a : actions) {
            if (a.kind == A::schedule_retry) return a;
        }
        // The ASSERT macros return without a value and so do not compile in a function that
        // returns an Action. This records the failure and lets the caller go on with a stand-alone
        // action instead.
        ADD_FAILURE() << "no retry was scheduled";
        return {A::schedule_retry};
    }
};

// Drops texts, delays and generations but keeps the order, so comparing the result also checks the
// sequence of the actions.
std::vector<ActionKind> kinds(const std::vector<Action>& actions) {
    std::vector<ActionKind> k;
    for (const Action& a : actions) k.push_back(a.kind);
    return k;
}

// A change of state: logged, shown and the button set, then its effect.
std::vector<ActionKind> moved() { return {A::log, A::show, A::set_connect_enabled}; }
// The effect comes last, after the three fixed actions. Tests below rely on that when they read
// the effect with back().
std::vector<ActionKind> moved(ActionKind effect) { return {A::log, A::show, A::set_connect_enabled, effect}; }
// An event that is ignored gives an empty list: it is not even logged.
const std::vector<ActionKind> nothing;

// Six states by seven events make 42 rows. Each event carries the current generation, so a row
// that expects nothing shows that the state itself turns the event down. Nothing checks that the
// table is complete: a new state or event needs its rows added by hand.
TEST(ConnectionState, EveryEventInEveryState) {
    struct Cell {
        State state;
        Ev event;
        State next;
        std::vector<ActionKind> actions;
    };
    // Close shows how the effect depends on the state. While connecting or open there is a
    // connection to close, while waiting there is a retry to cancel, and in idle or ended there is
    // neither, so only the three fixed actions come.
    const Cell table[] = {
        {S::idle, Ev::connect, S::connecting, moved(A::start_connection)},
        {S::idle, Ev::opened, S::idle, nothing},
        {S::idle, Ev::ended_retryable, S::idle, nothing},
        {S::idle, Ev::ended_certificate, S::idle, nothing},
        {S::idle, Ev::ended_permanent, S::idle, nothing},
        {S::idle, Ev::retry_due, S::idle, nothing},
        {S::idle, Ev::close, S::closed, moved()},

        {S::connecting, Ev::connect, S::connecting, nothing},
        {S::connecting, Ev::opened, S::open, moved()},
        {S::connecting, Ev::ended_retryable, S::waiting_to_reconnect, moved(A::schedule_retry)},
        {S::connecting, Ev::ended_certificate, S::waiting_to_reconnect, moved(A::schedule_retry)},
        {S::connecting, Ev::ended_permanent, S::ended, moved()},
        {S::connecting, Ev::retry_due, S::connecting, nothing},
        {S::connecting, Ev::close, S::closed, moved(A::close_connection)},

        {S::open, Ev::connect, S::open, nothing},
        {S::open, Ev::opened, S::open, nothing},
        {S::open, Ev::ended_retryable, S::waiting_to_reconnect, moved(A::schedule_retry)},
        {S::open, Ev::ended_certificate, S::waiting_to_reconnect, moved(A::schedule_retry)},
        {S::open, Ev::ended_permanent, S::ended, moved()},
        {S::open, Ev::retry_due, S::open, nothing},
        {S::open, Ev::close, S::closed, moved(A::close_connection)},

        {S::waiting_to_reconnect, Ev::connect, S::waiting_to_reconnect, nothing},
        {S::waiting_to_reconnect, Ev::opened, S::waiting_to_reconnect, nothing},
        // The same end reported twice (an error, then the close): one retry.
        {S::waiting_to_reconnect, Ev::ended_retryable, S::waiting_to_reconnect, nothing},
        {S::waiting_to_reconnect, Ev::ended_certificate, S::waiting_to_reconnect, nothing},
        {S::waiting_to_reconnect, Ev::ended_permanent, S::waiting_to_reconnect, nothing},
        {S::waiting_to_reconnect, Ev::retry_due, S::connecting, moved(A::start_connection)},
        {S::waiting_to_reconnect, Ev::close, S::closed, moved(A::cancel_retry)},

        {S::ended, Ev::connect, S::connecting, moved(A::start_connection)},
        {S::ended, Ev::opened, S::ended, nothing},
        {S::ended, Ev::ended_retryable, S::ended, nothing},
        {S::ended, Ev::ended_certificate, S::ended, nothing},
        {S::ended, Ev::ended_permanent, S::ended, nothing},
        {S::ended, Ev::retry_due, S::ended, nothing},
        {S::ended, Ev::close, S::closed, moved()},

        {S::closed, Ev::connect, S::closed, nothing},
        {S::closed, Ev::opened, S::closed, nothing},
        {S::closed, Ev::ended_retryable, S::closed, nothing},
        {S::closed, Ev::ended_certificate, S::closed, nothing},
        {S::closed, Ev::ended_permanent, S::closed, nothing},
        {S::closed, Ev::retry_due, S::closed, nothing},
        {S::closed, Ev::close, S::closed, nothing},
    };
    for (const Cell& c : table) {
        SCOPED_TRACE(std::string(name_of(c.state)) + " x " + name_of(c.event));
        // A new machine for each row, so no row depends on what an earlier one did.
        Driven d;
        d.reach(c.state);
        // A row that starts in the wrong state proves nothing, so this stops the test where the
        // checks below would carry on.
        ASSERT_EQ(d.machine.state(), c.state);
        const std::string text_before = d.machine.text();
        const std::vector<Action> actions = d.on(c.event);
        EXPECT_EQ(d.machine.state(), c.next);
        EXPECT_EQ(kinds(actions), c.actions);
        // Ends the row here for an ignored event: the indexes below need the log, show and button
        // actions at the front of the list.
        if (actions.empty()) {
            EXPECT_EQ(d.machine.text(), text_before);
            continue;
        }
        // What is logged and shown, and the button, follow the new state.
        EXPECT_EQ(actions[1].text, d.machine.text());
        // The logged line is searched, not compared, because it wraps the shown text: "relay
        // connection 1: " goes before it and a reason such as " (Connect pressed)" may follow.
        EXPECT_NE(actions[0].text.find(d.machine.text()), std::string::npos) << actions[0].text;
        EXPECT_EQ(actions[2].enabled, d.machine.connect_enabled());
    }
}

// Asks the machine directly, which also covers idle, a state that no action has announced yet.
// Ended and closed differ here: after an end for good the operator may try again, after a close
// not.
TEST(ConnectionState, ConnectIsEnabledOnlyBeforeTheFirstConnectionAndAfterAnEndForGood) {
    const std::pair<State, bool> table[] = {
        {S::idle, true},  {S::connecting, false}, {S::open, false}, {S::waiting_to_reconnect, false},
        {S::ended, true}, {S::closed, false},
    };
    for (const auto& [state, enabled] : table) {
        Driven d;
        d.reach(state);
        EXPECT_EQ(d.machine.connect_enabled(), enabled) << name_of(state);
    }
}

// One machine runs through all the steps, so each depends on those before it. Whole actions are
// compared, with text, delay, generation and button. The generation starts at 0 and each
// start_connection takes the next number, which gives connections 1 to 4.
TEST(ConnectionState, WhatTheDialogIsToldStepByStep) {
    Driven d;
    EXPECT_EQ(d.machine.text(), "Not connected");
    EXPECT_EQ(d.machine.generation(), 0u);
    struct Step {
        Event event;
        // Time that passes between the previous step and this event.
        std::chrono::milliseconds later;
        std::vector<Action> actions;
    };
    const std::string refused = "the relay's certificate was refused: self-signed certificate";
    // The machine adds this to a certificate failure by itself; the event below carries just the
    // cause.
    const std::string every_minute = " (retried once a minute until the certificate is accepted)";
    const std::string bad_url = "the relay URL \"http://127.0.0.1:9\" is not a ws:// or wss:// URL";
    // Connection 2 stays open for 5 s, less than the minute that resets the count, so its end is
    // attempt 2. As a certificate failure it waits 60 s, where a retryable end would wait 2 s. A
    // RetryDue names the connection that ended, while the actions it causes name the new one:
    // RetryDue{2} starts connection 3.
    const Step steps[] = {
        {Connect{},
         0s,
         {{.kind = A::log, .text = "relay connection 1: Connecting... (Connect pressed)"},
          {.kind = A::show, .text = "Connecting..."},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::start_connection, .generation = 1}}},
        {Ended{1, EndKind::retryable, "Connection refused"},
         2s,
         {{.kind = A::log, .text = "relay connection 1: Reconnecting in 1 s (attempt 1): Connection refused"},
          {.kind = A::show, .text = "Reconnecting in 1 s (attempt 1): Connection refused"},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::schedule_retry, .generation = 1, .delay = 1s}}},
        {RetryDue{1},
         1s,
         {{.kind = A::log, .text = "relay connection 2: Connecting... (reconnection attempt 1)"},
          {.kind = A::show, .text = "Connecting..."},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::start_connection, .generation = 2}}},
        {Opened{2},
         1s,
         {{.kind = A::log, .text = "relay connection 2: Connected"},
          {.kind = A::show, .text = "Connected"},
          {.kind = A::set_connect_enabled, .enabled = false}}},
        {Ended{2, EndKind::certificate, refused},
         5s,
         {{.kind = A::log, .text = "relay connection 2: Reconnecting in 60 s (attempt 2): " + refused + every_minute},
          {.kind = A::show, .text = "Reconnecting in 60 s (attempt 2): " + refused + every_minute},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::schedule_retry, .generation = 2, .delay = 60s}}},
        {RetryDue{2},
         60s,
         {{.kind = A::log, .text = "relay connection 3: Connecting... (reconnection attempt 2)"},
          {.kind = A::show, .text = "Connecting..."},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::start_connection, .generation = 3}}},
        {Ended{3, EndKind::permanent, bad_url},
         1s,
         {{.kind = A::log, .text = "relay connection 3: Not connected: " + bad_url},
          {.kind = A::show, .text = "Not connected: " + bad_url},
          {.kind = A::set_connect_enabled, .enabled = true}}},
        // The operator's Connect starts the count afresh.
        {Connect{},
         10s,
         {{.kind = A::log, .text = "relay connection 4: Connecting... (Connect pressed)"},
          {.kind = A::show, .text = "Connecting..."},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::start_connection, .generation = 4}}},
        {Ended{4, EndKind::retryable, ""},
         1s,
         {{.kind = A::log, .text = "relay connection 4: Reconnecting in 1 s (attempt 1): (no cause given)"},
          {.kind = A::show, .text = "Reconnecting in 1 s (attempt 1): (no cause given)"},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::schedule_retry, .generation = 4, .delay = 1s}}},
        {Close{},
         0s,
         {{.kind = A::log, .text = "relay connection 4: Not connected: the dialog was closed"},
          {.kind = A::show, .text = "Not connected: the dialog was closed"},
          {.kind = A::set_connect_enabled, .enabled = false},
          {.kind = A::cancel_retry}}},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        // The clock moves before the event is handled, so the event happens `later` after the step
        // before it.
        d.now += s.later;
        EXPECT_EQ(d.on(s.event), s.actions);
    }
}

TEST(ConnectionState, ClosingAnOpenConnectionClosesItAndCloseBeforeAnyConnectionClosesNothing) {
    Driven open;
    open.reach(S::open);
    // Generation 1 is the connection that reach() opened: the action must name the connection to
    // close.
    EXPECT_EQ(open.on(Close{}).back(), (Action{.kind = A::close_connection, .generation = 1}));

    Driven idle;
    // With no connection made yet the log line has no number: "relay connection:" in place of
    // "relay connection 1:". Comparing the full list also shows that no effect follows the button.
    EXPECT_EQ(idle.on(Close{}),
              (std::vector<Action>{{.kind = A::log, .text = "relay connection: Not connected: the dialog was closed"},
                                   {.kind = A::show, .text = "Not connected: the dialog was closed"},
                                   {.kind = A::set_connect_enabled, .enabled = false}}));
}

// Closed is final. From each of the other five states, no event gets an action out of the machine
// once it is closed, whichever connection the event names.
TEST(ConnectionState, AfterCloseNothingStartsAConnection) {
    for (State from : {S::idle, S::connecting, S::open, S::waiting_to_reconnect, S::ended}) {
        SCOPED_TRACE(name_of(from));
        Driven d;
        d.reach(from);
        d.on(Close{});
        ASSERT_EQ(d.machine.state(), S::closed);
        const Generation g = d.machine.generation();
        for (Ev e : {Ev::connect, Ev::opened, Ev::ended_retryable, Ev::ended_certificate, Ev::ended_permanent,
                     Ev::retry_due, Ev::close}) {
            // Tries the last connection's number and the one a next connection would have, so the
            // refusal does not hang on the generation. Connect and Close take no number and are
            // simply sent twice.
            for (Generation of : {g, g + 1}) {
                // Longer than the 60 s top step, so every wait that could have been pending at the
                // close has run out.
                d.now += 61s;
                EXPECT_EQ(d.on(event(e, of)), std::vector<Action>{}) << name_of(e) << " of connection " << of;
            }
        }
        EXPECT_EQ(d.machine.state(), S::closed);
        EXPECT_EQ(d.machine.generation(), g);
        EXPECT_FALSE(d.machine.connect_enabled());
    }
}

// The counterpart of the table above: there the state refuses an event, here the number does. Each
// stray would be acted on in its state if it carried the current generation. For example Ended{1}
// arrives while connection 2 is connecting, where Ended{2} would schedule a retry.
TEST(ConnectionState, EventsOfAnotherConnectionChangeNothing) {
    struct Case {
        const char* name;
        std::vector<Event> before;
        Event stray;
        State state;
    };
    // Serves both as the real end of connection 1 and, sent again later, as its stray repeat.
    const Ended lost1{1, EndKind::retryable, "lost"};
    const Case cases[] = {
        {"the end of a connection a retry replaced", {Connect{}, lost1, RetryDue{1}}, lost1, S::connecting},
        {"the open of a connection a retry replaced", {Connect{}, lost1, RetryDue{1}}, Opened{1}, S::connecting},
        {"a permanent end of a replaced connection",
         {Connect{}, lost1, RetryDue{1}, Opened{2}},
         Ended{1, EndKind::permanent, "no relay URL is set"},
         S::open},
        {"the end of a connection before the operator's Connect",
         {Connect{}, Ended{1, EndKind::permanent, "no relay URL is set"}, Connect{}},
         lost1,
         S::connecting},
        {"a retry after an earlier connection",
         {Connect{}, lost1, RetryDue{1}, Ended{2, EndKind::retryable, "lost"}},
         RetryDue{1},
         S::waiting_to_reconnect},
        {"the open of a connection never started", {Connect{}}, Opened{2}, S::connecting},
        {"the end of a connection never started", {Connect{}, Opened{1}}, Ended{7, EndKind::retryable, "x"}, S::open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        for (const Event& e : c.before) d.on(e);
        // Text and generation are taken after the history and before the stray, so the checks
        // below see what the stray alone did.
        const std::string text = d.machine.text();
        const Generation g = d.machine.generation();
        EXPECT_EQ(d.on(c.stray), std::vector<Action>{});
        EXPECT_EQ(d.machine.state(), c.state);
        EXPECT_EQ(d.machine.text(), text);
        EXPECT_EQ(d.machine.generation(), g);
    }
}

// The step doubles with each attempt: 1, 2, 4, 8, 16 and 32 s. The seventh would be 64 s and is
// held at 60 s, while the attempt number in the text keeps counting past the cap.
TEST(ConnectionState, BackOffDoublesFromOneSecondUpToTheMinute) {
    const std::chrono::seconds schedule[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
    // Ends before the connection opens, and ends soon after it opened: the
    // count goes on in both.
    for (bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "opened for 59 s each time" : "never opened");
        Driven d;
        d.on(Connect{});
        int attempt = 0;
        for (std::chrono::seconds expected : schedule) {
            ++attempt;
            // Both halves of the comma expression belong to the if. The 59 s are one short of the
            // minute that would start the count afresh, so the same schedule is expected in both
            // passes.
            if (opens) d.on(Opened{d.machine.generation()}), d.now += 59s;
            const Action retry = d.retry(d.on(Ended{d.machine.generation(), EndKind::retryable, "lost"}));
            EXPECT_EQ(retry.delay, expected) << "attempt " << attempt;
            EXPECT_EQ(d.machine.text(), "Reconnecting in " + std::to_string(expected.count()) + " s (attempt " +
                                            std::to_string(attempt) + "): lost");
            d.now += retry.delay;
            // The generation is still that of the ended connection here; handling the event moves
            // it on to the next one, so the loop must read it anew each time.
            d.on(RetryDue{d.machine.generation()});
        }
    }
}

// Pins the limit from both sides: 59.999 s open still gives attempt 4 and 8 s, while exactly 60 s
// gives attempt 1 and 1 s.
TEST(ConnectionState, TheCountStartsAfreshOnceAConnectionStayedOpenAMinute) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> open_for;  // none: never opened
        int attempt;
        std::chrono::milliseconds delay;
    };
    // Three ends before, so the fourth retry would wait 8 s.
    const Case cases[] = {
        {"never opened", std::nullopt, 4, 8s}, {"open 0 s", 0s, 4, 8s},
        {"open 59.999 s", 59999ms, 4, 8s},     {"open 60 s", 60s, 1, 1s},
        {"open 10 min", 600s, 1, 1s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        d.on(Connect{});
        // These ends use up attempts 1 to 3, with steps of 1, 2 and 4 s. The end measured below is
        // therefore the fourth unless the count was reset.
        for (int i = 0; i < 3; ++i) {
            d.now += 100s;  // long waits between ends do not count as time open
            d.on(Ended{d.machine.generation(), EndKind::retryable, "lost"});
            d.on(RetryDue{d.machine.generation()});
        }
        // "Never opened" sends no Opened at all, which is a different case from opening and ending
        // at the same instant.
        if (c.open_for) {
            d.on(Opened{d.machine.generation()});
            d.now += *c.open_for;
        }
        const Action retry = d.retry(d.on(Ended{d.machine.generation(), EndKind::retryable, "lost"}));
        EXPECT_EQ(retry.delay, c.delay);
        // Dividing the milliseconds gives the exact seconds, since without jitter each delay here
        // is a whole number of them.
        EXPECT_EQ(d.machine.text(), "Reconnecting in " + std::to_string(c.delay.count() / 1000) + " s (attempt " +
                                        std::to_string(c.attempt) + "): lost");
    }
}

// Connection 2 ends 131 s after connection 1 opened (10 + 1 + 120). If the old opening time were
// kept, that would look like more than a minute open and the delay would fall back to 1 s; the
// expected 2 s is attempt 2.
TEST(ConnectionState, AnEarlierConnectionsOpenTimeDoesNotCountForTheNextOne) {
    Driven d;
    d.on(Connect{});
    d.on(Opened{1});
    d.now += 10s;
    d.on(Ended{1, EndKind::retryable, "lost"});  // attempt 1
    d.now += 1s;
    d.on(RetryDue{1});
    d.now += 120s;  // connection 2 never opens, long after connection 1 did
    EXPECT_EQ(d.retry(d.on(Ended{2, EndKind::retryable, "lost"})).delay, 2s);
}

// The delay is the step times (1 + jitter / 5). Attempt 3 has a step of 4 s, so jitter 0.625 gives
// 4000 x 1.125 = 4500 ms, shown as 5 s. The cap applies before the jitter, which is how attempt 7
// can reach 72 s. A certificate failure has a 60 s step at attempt 1 as well as at attempt 5.
TEST(ConnectionState, JitterStretchesOrShrinksTheDelayByAFifthAndTheTextRoundsIt) {
    struct Case {
        int attempt;
        EndKind kind;
        double jitter;
        std::chrono::milliseconds delay;
        int shown;
    };
    const Case cases[] = {
        {1, EndKind::retryable, -1.0, 800ms, 1},  // never "0 s"
        {1, EndKind::retryable, 1.0, 1200ms, 1},    {1, EndKind::retryable, 0.5, 1100ms, 1},
        {2, EndKind::retryable, -1.0, 1600ms, 2},   {3, EndKind::retryable, 1.0, 4800ms, 5},
        {3, EndKind::retryable, 0.625, 4500ms, 5},  // halves round up
        {3, EndKind::retryable, -0.625, 3500ms, 4}, {3, EndKind::retryable, -0.1, 3920ms, 4},
        {7, EndKind::retryable, -1.0, 48s, 48},     {7, EndKind::retryable, 1.0, 72s, 72},
        {1, EndKind::certificate, -1.0, 48s, 48},   {1, EndKind::certificate, 1.0, 72s, 72},
        {5, EndKind::certificate, 0.0, 60s, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("attempt " + std::to_string(c.attempt) + ", jitter " + std::to_string(c.jitter));
        Driven d;
        d.on(Connect{});
        // Starts at 1, so attempt - 1 ends come first and the end measured below has the number
        // the case asks for.
        for (int i = 1; i < c.attempt; ++i) {
            d.on(Ended{d.machine.generation(), EndKind::retryable, "lost"});
            d.on(RetryDue{d.machine.generation()});
        }
        d.jitter = c.jitter;
        const Action retry = d.retry(d.on(Ended{d.machine.generation(), c.kind, "lost"}));
        EXPECT_EQ(retry.delay, c.delay);
        // rfind with position 0 tests whether the text begins this way. Equality would fail for
        // the certificate cases, whose text goes on after the cause.
        EXPECT_EQ(d.machine.text().rfind("Reconnecting in " + std::to_string(c.shown) + " s (attempt " +
                                             std::to_string(c.attempt) + "): lost",
                                         0),
                  0u)
            << d.machine.text();
    }
}

// Checks the source alone first, then the delays a machine makes from it. The seeds are fixed, so
// a failure comes back on the next run.
TEST(ConnectionState, SeededJitterKeepsEveryDelayWithinAFifthOfItsStep) {
    const JitterSource a = seeded_jitter(7), b = seeded_jitter(7);
    // Each starts at the opposite end of the range, so the first draw replaces both.
    double lowest = 1, highest = -1;
    for (int i = 0; i < 10000; ++i) {
        const double x = a();
        ASSERT_EQ(x, b()) << "the same seed gives the same jitter";
        ASSERT_GE(x, -1.0);
        ASSERT_LE(x, 1.0);
        lowest = std::min(lowest, x);
        highest = std::max(highest, x);
    }
    // The range checks alone would pass a source that stays near 0. These two require that the
    // 10000 draws come close to both ends.
    EXPECT_LT(lowest, -0.99);
    EXPECT_GT(highest, 0.99);

    ConnectionStateMachine machine(seeded_jitter(2024));
    TimePoint now{};
    const long long steps_ms[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int round = 0; round < 50; ++round) {
        machine.handle(Connect{}, now);
        for (long long step : steps_ms) {
            // With jitter the exact delay is not known beforehand, so the test asks for bounds:
            // the 1000 ms step must give 800 to 1200 ms. Multiplying before dividing keeps the
            // integer bounds exact.
            const std::vector<Action> actions =
                machine.handle(Ended{machine.generation(), EndKind::retryable, "lost"}, now);
            ASSERT_EQ(actions.back().kind, A::schedule_retry);
            const long long delay = actions.back().delay.count();
            ASSERT_GE(delay, step * 8 / 10) << "round " << round;
            ASSERT_LE(delay, step * 12 / 10) << "round " << round;
            now += actions.back().delay;
            machine.handle(RetryDue{machine.generation()}, now);
        }
        // After the eighth retry the machine is connecting, where Connect is ignored. A permanent
        // end takes it to ended, so that the next round's Connect is accepted and the count begins
        // again at the 1000 ms step.
        machine.handle(Ended{machine.generation(), EndKind::permanent, "no relay URL is set"}, now);
    }
}

// The exception must leave the machine as it was: still connecting, with the same text and no
// attempt counted.
TEST(ConnectionState, AJitterOutsideItsRangeIsRefusedAndChangesNothing) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // 1.0001 lies just outside the range. NaN needs its own case because every ordered comparison
    // with it is false, so a check written as "below -1 or above 1" would let it through.
    for (double bad : {1.0001, -1.5, nan, inf}) {
        SCOPED_TRACE(bad);
        Driven d;
        d.on(Connect{});
        d.jitter = bad;
        EXPECT_THROW(d.on(Ended{1, EndKind::retryable, "lost"}), std::out_of_range);
        EXPECT_EQ(d.machine.state(), S::connecting);
        EXPECT_EQ(d.machine.text(), "Connecting...");
        // The failed end counted no attempt.
        d.jitter = 0;
        // The same end of connection 1 is accepted now, since the machine never left connecting. A
        // delay of 1 s shows attempt 1; had the failed end been counted, it would be 2 s.
        EXPECT_EQ(d.retry(d.on(Ended{1, EndKind::retryable, "lost"})).delay, 1s);
        EXPECT_EQ(d.machine.text(), "Reconnecting in 1 s (attempt 1): lost");
    }
    // A default-constructed source is refused when the machine is built, not later when the first
    // retry needs a jitter.
    EXPECT_THROW(ConnectionStateMachine(JitterSource{}), std::invalid_argument);
}

}  // namespace
}  // namespace tallyslip::gui::live
