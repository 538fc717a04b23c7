// The printing worker's policy: every event in every state, what the worker
// is told to do step by step (the log lines and the status as the operator
// reads them), the back-offs and the hold. Time is handed in, so nothing
// here waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallyslip/printing_policy.hpp"

namespace tallyslip {
namespace {

using P = PrintingPolicy;
using S = P::State;
using On = P::On;
using Do = P::Do;
using Action = P::Action;
using Event = P::Event;
using TimePoint = P::TimePoint;
using namespace std::chrono_literals;

// Gives the traces and failure messages readable names. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a state added later; the "?" after it keeps
// the function from running off its end for a value outside the list.
const char* name_of(S s) {
    switch (s) {
    case S::idle: return "idle";
    case S::saving: return "saving";
    case S::taking: return "taking";
    case S::making: return "making";
    case S::numbering: return "numbering";
    case S::printing: return "printing";
    case S::marking_printed: return "marking_printed";
    case S::recording_hold: return "recording_hold";
    case S::recording_failure: return "recording_failure";
    case S::recording_no_job: return "recording_no_job";
    case S::marking_unprintable: return "marking_unprintable";
    case S::backing_off: return "backing_off";
    case S::holding: return "holding";
    case S::stopped: return "stopped";
    }
    return "?";
}

const char* name_of(On e) {
    switch (e) {
    case On::work: return "work";
    case On::due: return "due";
    case On::retry_now: return "retry_now";
    case On::stop: return "stop";
    case On::saved: return "saved";
    case On::not_saved: return "not_saved";
    case On::taken: return "taken";
    case On::none_waiting: return "none_waiting";
    case On::queue_failed: return "queue_failed";
    case On::made: return "made";
    case On::made_unnumbered: return "made_unnumbered";
    case On::cannot_make: return "cannot_make";
    case On::no_job: return "no_job";
    case On::written: return "written";
    case On::write_failed: return "write_failed";
    case On::printed: return "printed";
    case On::held: return "held";
    case On::cut_short: return "cut_short";
    case On::print_failed: return "print_failed";
    case On::can_print: return "can_print";
    case On::cannot_print: return "cannot_print";
    case On::not_reachable: return "not_reachable";
    }
    return "?";
}

// Used by PrintTo for both a bare kind and a whole Action, so a new kind without a case here would
// show up in failure messages as "?".
const char* name_of(Do d) {
    switch (d) {
    case Do::idle: return "idle";
    case Do::wait: return "wait";
    case Do::save_kept: return "save_kept";
    case Do::take: return "take";
    case Do::make: return "make";
    case Do::write_number: return "write_number";
    case Do::print: return "print";
    case Do::mark_printed: return "mark_printed";
    case Do::record_failure: return "record_failure";
    case Do::mark_unprintable: return "mark_unprintable";
    case Do::ask_status: return "ask_status";
    case Do::finish: return "finish";
    case Do::take_number: return "take_number";
    case Do::tell_printed: return "tell_printed";
    case Do::tell_unprintable: return "tell_unprintable";
    case Do::show_held: return "show_held";
    case Do::show_printer: return "show_printer";
    case Do::show_failure: return "show_failure";
    case Do::show_next_try: return "show_next_try";
    case Do::show_queue_failure: return "show_queue_failure";
    case Do::clear_queue_failure: return "clear_queue_failure";
    case Do::log_warning: return "log_warning";
    case Do::log_error: return "log_error";
    }
    return "?";
}

// An hour past the clock's epoch, so a time point left at its default cannot pass for this one.
// Expected times are written as offsets from it.
const TimePoint start = TimePoint{} + 1h;

}  // namespace

// googletest finds PrintTo by argument-dependent lookup in the namespace of the printed type. That
// lookup does not reach into an unnamed namespace, so the unnamed one is closed before these
// overloads and opened again after them.
void PrintTo(S s, std::ostream* os) { *os << name_of(s); }
void PrintTo(Do d, std::ostream* os) { *os << name_of(d); }
void PrintTo(const Action& a, std::ostream* os) {
    *os << name_of(a.kind) << "(\"" << a.text << "\", \"" << a.receipt << "\", " << a.delay.count() << " ms";
    // Shown as an offset from the test's start, so a failure reads "at +2100 ms" and can be
    // compared directly with the expected start + 2100ms.
    if (a.at) *os << ", at +" << std::chrono::duration_cast<std::chrono::milliseconds>(*a.at - start).count() << " ms";
    *os << ", " << printer_state_text(a.printer) << (a.failure ? ", with its failure" : "") << ")";
}

namespace {

const std::string receipt = "receipt 1 (order A-1)";
// The same constants feed the events and build the expected texts, so a check on them shows that
// the policy passes a cause on unchanged.
const std::string locked = "cannot mark an order printed in the order queue /q/orders.sqlite3: database is locked";
const std::string refused = "the printer at 127.0.0.1:9 refused the connection";

// Each event as the worker would give it; failures name their cause.
Event event(On on) {
    // Only events that carry data need a case; the rest go through the default with all other
    // fields left at their defaults. cannot_print reports another printer state than held and
    // cut_short, so the answer to a status check can be told from the state that began the hold.
    switch (on) {
    case On::made:
    case On::made_unnumbered: return {.on = on, .receipt = receipt};
    case On::cannot_make: return {.on = on, .cause = "the order has no items"};
    case On::queue_failed:
    case On::write_failed: return {.on = on, .cause = locked};
    case On::print_failed: return {.on = on, .cause = refused};
    case On::printed: return {.on = on, .printer = PrinterState::Ready};
    case On::held:
    case On::cut_short: return {.on = on, .printer = PrinterState::PaperOut};
    case On::cannot_print: return {.on = on, .printer = PrinterState::CoverOpen};
    default: return {.on = on};
    }
}

// A policy with the program's timing and a clock the test moves.
struct Driven {
    // Passed along with each event. Since nothing but the test moves it, every expected wait is an
    // exact sum and not a tolerance.
    TimePoint now = start;
    PrintingPolicy policy{PrintingTiming{}};

    std::vector<Action> on(const Event& e) { return policy.handle(e, now); }
    std::vector<Action> on(On e) { return on(event(e)); }

    // The same way into each state every time.
    void reach(S s) {
        // Sends the events one after another without moving the clock, so any wait begun on the
        // way counts from the time at which reach() was called.
        const auto path = [&](std::initializer_list<On> events) {
            for (On e : events) on(e);
        };
        // Each path assumes a policy that has seen no event, since idle is the state it starts in.
        // Some paths leave traces: the way to backing_off already uses up the printer's first wait
        // of 2 s, so the next printer failure waits 4 s.
        switch (s) {
        case S::idle: return;
        case S::saving: return path({On::work});
        case S::taking: return path({On::work, On::saved});
        case S::making: return path({On::work, On::saved, On::taken});
        case S::numbering: return path({On::work, On::saved, On::taken, On::made_unnumbered});
        case S::printing: return path({On::work, On::saved, On::taken, On::made});
        case S::marking_printed: return path({On::work, On::saved, On::taken, On::made, On::printed});
        case S::recording_hold: return path({On::work, On::saved, On::taken, On::made, On::held});
        case S::recording_failure: return path({On::work, On::saved, On::taken, On::made, On::print_failed});
        case S::recording_no_job: return path({On::work, On::saved, On::taken, On::no_job});
        case S::marking_unprintable: return path({On::work, On::saved, On::taken, On::cannot_make});
        case S::backing_off: return path({On::work, On::saved, On::taken, On::made, On::print_failed, On::written});
        case S::holding: return path({On::work, On::saved, On::taken, On::made, On::held, On::written});
        case S::stopped: return path({On::stop});
        }
    }
};

// Keeps the order of the actions but drops their texts, delays and times, which other tests
// compare.
std::vector<Do> kinds(const std::vector<Action>& actions) {
    std::vector<Do> k;
    for (const Action& a : actions) k.push_back(a.kind);
    return k;
}

// The wait among `actions`; fails the test when there is none.
Action wait_in(const std::vector<Action>& actions) {
    for (const Action& a : actions) {
        // An idle action counts as a wait because it may carry a time as well, namely when orders
        // kept in memory are due to be saved again.
        if (a.kind == Do::wait || a.kind == Do::idle) return a;
    }
    ADD_FAILURE() << "no wait among the actions";
    return {Do::wait};
}

// Written out by hand, like the event list below, so a new enumerator is tested only once it is
// added here. 14 states and 22 events make 308 pairs.
const S all_states[] = {S::idle,
                        S::saving,
                        S::taking,
                        S::making,
                        S::numbering,
                        S::printing,
                        S::marking_printed,
                        S::recording_hold,
                        S::recording_failure,
                        S::recording_no_job,
                        S::marking_unprintable,
                        S::backing_off,
                        S::holding,
                        S::stopped};
const On all_events[] = {On::work,         On::due,          On::retry_now,       On::stop,
                         On::saved,        On::not_saved,    On::taken,           On::none_waiting,
                         On::queue_failed, On::made,         On::made_unnumbered, On::cannot_make,
                         On::no_job,       On::written,      On::write_failed,    On::printed,
                         On::held,         On::cut_short,    On::print_failed,    On::can_print,
                         On::cannot_print, On::not_reachable};

// The table lists the pairs that have a rule, and each pair it does not list must throw. A new
// rule in the policy therefore fails this test until its row is added, and a rule that disappears
// fails it too.
TEST(PrintingPolicy, EveryEventInEveryState) {
    struct Cell {
        S state;
        On event;
        S next;
        std::vector<Do> actions;
    };
    // No state is reached through a queue failure, so no row expects clear_queue_failure. Saving,
    // making and printing have no row for stop, and stopped has no row at all: in those places the
    // event must throw.
    std::vector<Cell> table = {
        {S::idle, On::work, S::saving, {Do::save_kept}},
        {S::idle, On::due, S::saving, {Do::save_kept}},
        {S::idle, On::retry_now, S::saving, {Do::save_kept}},
        {S::idle, On::stop, S::stopped, {Do::finish}},

        {S::saving, On::saved, S::taking, {Do::take}},
        {S::saving, On::not_saved, S::taking, {Do::take}},

        {S::taking, On::taken, S::making, {Do::make}},
        {S::taking, On::none_waiting, S::idle, {Do::idle}},
        {S::taking, On::queue_failed, S::backing_off, {Do::log_error, Do::show_queue_failure, Do::wait}},
        {S::taking, On::stop, S::stopped, {Do::finish}},

        {S::making, On::made, S::printing, {Do::print}},
        {S::making, On::made_unnumbered, S::numbering, {Do::write_number}},
        {S::making, On::cannot_make, S::marking_unprintable, {Do::mark_unprintable}},
        {S::making, On::no_job, S::recording_no_job, {Do::record_failure}},

        {S::printing, On::printed, S::marking_printed, {Do::mark_printed}},
        {S::printing, On::held, S::recording_hold, {Do::record_failure}},
        {S::printing, On::cut_short, S::recording_hold, {Do::record_failure}},
        {S::printing, On::print_failed, S::recording_failure, {Do::record_failure}},

        {S::numbering, On::written, S::printing, {Do::take_number, Do::print}},
        {S::marking_printed, On::written, S::taking, {Do::tell_printed, Do::take}},
        {S::marking_unprintable, On::written, S::taking, {Do::tell_unprintable, Do::take}},
        {S::recording_hold, On::written, S::holding, {Do::log_warning, Do::show_held, Do::wait}},
        {S::recording_failure,
         On::written,
         S::backing_off,
         {Do::show_failure, Do::show_next_try, Do::log_warning, Do::wait}},
        {S::recording_no_job, On::written, S::idle, {Do::idle}},

        {S::backing_off, On::due, S::taking, {Do::take}},
        {S::backing_off, On::retry_now, S::taking, {Do::take}},
        {S::backing_off, On::stop, S::stopped, {Do::finish}},

        {S::holding, On::due, S::holding, {Do::ask_status}},
        {S::holding, On::retry_now, S::holding, {Do::ask_status}},
        {S::holding, On::can_print, S::taking, {Do::take}},
        {S::holding, On::not_reachable, S::taking, {Do::take}},
        {S::holding, On::cannot_print, S::holding, {Do::show_printer, Do::wait}},
        {S::holding, On::stop, S::stopped, {Do::finish}},
    };
    // Each write the queue cannot take yet is tried again after a wait, or
    // given up at stop.
    const std::pair<S, Do> writes[] = {
        {S::numbering, Do::write_number},          {S::marking_printed, Do::mark_printed},
        {S::recording_hold, Do::record_failure},   {S::recording_failure, Do::record_failure},
        {S::recording_no_job, Do::record_failure}, {S::marking_unprintable, Do::mark_unprintable},
    };
    // Six states with four rows each add 24 rows to the 33 above, which leaves 251 of the 308
    // pairs to throw. The due and retry_now rows are tried straight after reaching the state, so
    // the write is repeated even when no failure came before.
    for (const auto& [state, write] : writes) {
        table.push_back({state, On::write_failed, state, {Do::log_error, Do::show_queue_failure, Do::wait}});
        table.push_back({state, On::due, state, {write}});
        table.push_back({state, On::retry_now, state, {write}});
        table.push_back({state, On::stop, S::stopped, {Do::finish}});
    }

    for (S state : all_states) {
        for (On e : all_events) {
            SCOPED_TRACE(std::string(name_of(state)) + " x " + name_of(e));
            // A fresh policy for each pair, so that no back-off count or remembered failure leaks
            // from one pair into the next.
            Driven d;
            d.reach(state);
            // If the path itself is broken the test ends here, because every later result would
            // then be about some other state.
            ASSERT_EQ(d.policy.state(), state);
            const auto cell = std::find_if(table.begin(), table.end(),
                                           [&](const Cell& c) { return c.state == state && c.event == e; });
            if (cell == table.end()) {
                // Nothing the state's action does ends with it: the worker's fault.
                EXPECT_THROW(d.on(e), std::logic_error);
                // The throw must come before any change of state, so that a misplaced event leaves
                // the policy usable.
                EXPECT_EQ(d.policy.state(), state);
                continue;
            }
            // The event is handled inside this check, so the state may be compared only after it.
            EXPECT_EQ(kinds(d.on(e)), cell->actions);
            EXPECT_EQ(d.policy.state(), cell->next);
        }
    }
}

TEST(PrintingPolicy, RetryNowEndsEveryWaitAsItsTimeWould) {
    // These are the states in which due has a rule: idle, the two printer waits and the six queue
    // writes.
    for (S state : {S::idle, S::backing_off, S::holding, S::numbering, S::marking_printed, S::recording_hold,
                    S::recording_failure, S::recording_no_job, S::marking_unprintable}) {
        SCOPED_TRACE(name_of(state));
        // Two policies go the same way and then differ in a single event, so any difference in the
        // result comes from that event.
        Driven asked, due;
        asked.reach(state);
        due.reach(state);
        // 300 ms is well inside the first wait of 2 s, so retry_now arrives before its time. Both
        // clocks must move alike, because the actions are compared whole, including times worked
        // out from now.
        asked.now = due.now = start + 300ms;
        EXPECT_EQ(asked.on(On::retry_now), due.on(On::due));
        EXPECT_EQ(asked.policy.state(), due.policy.state());
    }
}

TEST(PrintingPolicy, WhatTheWorkerIsToldStepByStep) {
    Driven d;
    // The idle action has no time set: with nothing kept in memory, only an event ends the wait.
    EXPECT_EQ(d.policy.begin(), std::vector<Action>{{.kind = Do::idle}});
    const std::string cause_number =
        "cannot record the receipt number in the order queue /q/orders.sqlite3: "
        "database is locked";
    const std::string cut_short = "Printer: paper out after the receipt was sent";
    struct Step {
        Event event;
        // Added to the clock before the event is handled, so it is the time the worker spent on
        // the previous action or wait.
        std::chrono::milliseconds later;  // after the step before
        std::vector<Action> actions;
    };
    // The times add up step by step. The number fails at 100 ms, so its retry is due at 2100 ms;
    // the printer fails at 3100 ms and waits until 5100 ms, but retry_now comes at 3600 ms. The
    // cut receipt is recorded at 4600 ms and checked at 6600 ms, then at 8600 ms. The second wait
    // of the hold is again 2 s: status checks do not lengthen it.
    const Step steps[] = {
        {{On::work}, 0s, {{.kind = Do::save_kept}}},
        {{On::saved}, 0s, {{.kind = Do::take}}},
        {{On::taken}, 0s, {{.kind = Do::make}}},
        {{.on = On::made_unnumbered, .receipt = receipt}, 0s, {{.kind = Do::write_number}}},
        // The number cannot be written yet: tried again after 2 s.
        {{.on = On::write_failed, .cause = cause_number},
         100ms,
         {{.kind = Do::log_error, .text = "The order queue cannot be written: " + cause_number + "; next try in 2 s"},
          {.kind = Do::show_queue_failure, .text = cause_number, .delay = 2s},
          {.kind = Do::wait, .delay = 2s, .at = start + 2100ms}}},
        {{On::due}, 2s, {{.kind = Do::write_number}}},
        {{On::written}, 0s, {{.kind = Do::clear_queue_failure}, {.kind = Do::take_number}, {.kind = Do::print}}},
        // The printer fails: the receipt waits 2 s, first in line.
        {{.on = On::print_failed, .cause = refused}, 1s, {{.kind = Do::record_failure, .text = refused}}},
        {{On::written},
         0s,
         {{.kind = Do::show_failure, .text = refused, .receipt = receipt},
          {.kind = Do::show_next_try, .delay = 2s},
          {.kind = Do::log_warning, .text = "Next try in 2 s"},
          {.kind = Do::wait, .delay = 2s, .at = start + 5100ms}}},
        // The operator does not wait.
        {{On::retry_now}, 500ms, {{.kind = Do::take}}},
        {{On::taken}, 0s, {{.kind = Do::make}}},
        {{.on = On::made, .receipt = receipt}, 0s, {{.kind = Do::print}}},
        // The paper ran out on it: it prints again, whole, once there is paper.
        {{.on = On::cut_short, .printer = PrinterState::PaperOut},
         1s,
         {{.kind = Do::record_failure, .text = cut_short}}},
        {{On::written},
         0s,
         {{.kind = Do::log_warning, .text = "Printing again " + receipt + ": " + cut_short},
          {.kind = Do::show_held, .delay = 2s, .printer = PrinterState::PaperOut},
          {.kind = Do::wait, .delay = 2s, .at = start + 6600ms}}},
        {{On::due}, 2s, {{.kind = Do::ask_status}}},
        {{.on = On::cannot_print, .printer = PrinterState::CoverOpen},
         0s,
         {{.kind = Do::show_printer, .printer = PrinterState::CoverOpen},
          {.kind = Do::wait, .delay = 2s, .at = start + 8600ms}}},
        {{On::due}, 2s, {{.kind = Do::ask_status}}},
        {{On::can_print}, 0s, {{.kind = Do::take}}},
        {{On::taken}, 0s, {{.kind = Do::make}}},
        {{.on = On::made, .receipt = receipt}, 0s, {{.kind = Do::print}}},
        // A printer that gives no answer printed all the same.
        {{.on = On::printed, .printer = PrinterState::Unknown}, 1s, {{.kind = Do::mark_printed}}},
        {{On::written}, 0s, {{.kind = Do::tell_printed, .printer = PrinterState::Ready}, {.kind = Do::take}}},
        {{On::none_waiting}, 0s, {{.kind = Do::idle}}},
        {{On::stop}, 10s, {{.kind = Do::finish}}},
    };
    int n = 0;
    // One policy runs through all the steps, so each expectation depends on those before it, and a
    // step inserted or removed shifts every later time.
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        d.now += s.later;
        EXPECT_EQ(d.on(s.event), s.actions);
    }
    EXPECT_EQ(d.policy.state(), S::stopped);
}

// The printer, the queue and the orders kept in memory each wait 2 s, 4 s,
// 8 s ... at most 30 s between tries, and start again from 2 s once what
// failed succeeds.
TEST(PrintingPolicy, EachBackOffDoublesToItsBoundAndStartsAgainAfterASuccess) {
    struct Case {
        const char* name;
        // Both callbacks have to bring the policy back to this state, because the loop calls them
        // again and again without a new reach().
        S from;
        std::function<Action(Driven&)> fail;   // one failed try: its wait
        std::function<void(Driven&)> succeed;  // back to `from` through a success
    };
    // Looks for the wait only among the actions of the last event; those of the earlier events are
    // thrown away.
    const auto after = [](Driven& d, std::initializer_list<On> events) {
        std::vector<Action> last;
        for (On e : events) last = d.on(e);
        return wait_in(last);
    };
    const Case cases[] = {
        {"the printer", S::taking,
         [&](Driven& d) {
             // The wait is told only after the failure has been written to the queue, so written
             // has to be the last event. The due that follows takes the policy back to taking for
             // the next try.
             const Action wait = after(d, {On::taken, On::made, On::print_failed, On::written});
             d.on(On::due);
             return wait;
         },
         [](Driven& d) {
             for (On e : {On::taken, On::made, On::printed, On::written}) d.on(e);
         }},
        {"a write to the queue", S::marking_printed,
         [&](Driven& d) {
             const Action wait = after(d, {On::write_failed});
             d.on(On::due);
             return wait;
         },
         [](Driven& d) {
             for (On e : {On::written, On::taken, On::made, On::printed}) d.on(e);
         }},
        {"taking from the queue", S::taking,
         [&](Driven& d) {
             const Action wait = after(d, {On::queue_failed});
             d.on(On::due);
             return wait;
         },
         [](Driven& d) {
             for (On e : {On::none_waiting, On::work, On::saved}) d.on(e);
         }},
        {"the orders kept in memory", S::saving,
         [&](Driven& d) {
             // not_saved by itself only leads on to taking an order. The time of the next save
             // appears on the idle action once the queue has none waiting, hence the second event.
             const Action idle = after(d, {On::not_saved, On::none_waiting});
             d.on(On::due);
             return idle;
         },
         [](Driven& d) {
             for (On e : {On::saved, On::none_waiting, On::work}) d.on(e);
         }},
    };
    // Each wait doubles until 16 s; the next would be 32 s and is cut to 30 s, where it stays.
    const std::chrono::seconds schedule[] = {2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        d.reach(c.from);
        // The first round ends at the bound, so a success that failed to reset the count would
        // make the second round start at 30 s instead of 2 s.
        for (int round = 0; round < 2; ++round) {
            int attempt = 0;
            for (std::chrono::seconds expected : schedule) {
                SCOPED_TRACE("round " + std::to_string(round) + ", try " + std::to_string(++attempt));
                const Action wait = c.fail(d);
                ASSERT_TRUE(wait.at);
                // fail() does not move the clock, so the difference is exactly the delay that was
                // chosen.
                EXPECT_EQ(*wait.at - d.now, expected);
                // A minute is longer than the longest wait. A next try worked out from an earlier
                // failure would therefore lie in the past and not match the schedule.
                d.now += 1min;
                ASSERT_EQ(d.policy.state(), c.from);
            }
            c.succeed(d);
            ASSERT_EQ(d.policy.state(), c.from);
        }
    }
}

TEST(PrintingPolicy, TheBackOffsAreEachTheirOwn) {
    Driven d;
    d.reach(S::taking);
    // Returns the delay of one printer failure and ends in taking again, so each call is the next
    // failure in a row without a success between.
    const auto fail_at_printer = [&] {
        for (On e : {On::taken, On::made, On::print_failed}) d.on(e);
        const Action wait = wait_in(d.on(On::written));
        d.on(On::due);
        return wait.delay;
    };
    EXPECT_EQ(fail_at_printer(), 2s);
    EXPECT_EQ(fail_at_printer(), 4s);
    // The queue fails too, then takes what it failed: its own 2 s, and the
    // printer's count is where it was.
    d.on(On::taken);
    d.on(On::made);
    d.on(On::print_failed);
    // The queue has its own count: its first failure waits 2 s although the printer has already
    // failed three times in this test.
    EXPECT_EQ(wait_in(d.on(On::write_failed)).delay, 2s);
    d.on(On::due);
    // This is the printer's third wait, after 2 s and 4 s. The failed write in between neither
    // advanced nor reset it.
    EXPECT_EQ(wait_in(d.on(On::written)).delay, 8s);
    d.on(On::due);
    // Orders kept in memory meanwhile wait 2 s, however long the printer waits.
    d.on(On::none_waiting);
    d.on(On::work);
    d.on(On::not_saved);
    // Read from the time and not from the delay, because an idle action carries only the time.
    EXPECT_EQ(wait_in(d.on(On::none_waiting)).at, d.now + 2s);
}

TEST(PrintingPolicy, AQueueFailureIsClearedByTheSuccessOfWhatFailedOnly) {
    struct Case {
        const char* name;
        S from;
        std::vector<On> events;
        // Expected only of the last event; the actions of the earlier ones are not checked here.
        bool cleared;  // by the last event
    };
    // The last two cases hold failures that must not count as a queue failure to be cleared: one
    // at the printer, whose record is then written at the first try, and one in saving the orders
    // kept in memory.
    const Case cases[] = {
        {"a mark written after it failed", S::marking_printed, {On::write_failed, On::due, On::written}, true},
        {"a mark written at once", S::marking_printed, {On::written}, false},
        {"a mark failed twice, then written",
         S::marking_printed,
         {On::write_failed, On::due, On::write_failed, On::retry_now, On::written},
         true},
        {"an order taken after taking failed", S::taking, {On::queue_failed, On::due, On::taken}, true},
        {"none waiting after taking failed", S::taking, {On::queue_failed, On::due, On::none_waiting}, true},
        {"a failure written after the printer failed", S::printing, {On::print_failed, On::written}, false},
        {"the orders kept in memory not saved, then an order taken", S::saving, {On::not_saved, On::taken}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        d.reach(c.from);
        std::vector<Action> last;
        for (On e : c.events) last = d.on(e);
        ASSERT_FALSE(last.empty());
        // The clearing has to be the first action. One further back in the list would not be
        // noticed by this check.
        EXPECT_EQ(last.front().kind == Do::clear_queue_failure, c.cleared) << ::testing::PrintToString(last);
    }
}

// The kept orders' next try counts from their failure, not from when the
// worker is next idle: a long print meanwhile does not put it off.
TEST(PrintingPolicy, OrdersKeptInMemoryAreWrittenAgainOnTheirBackOffWhateverPrintsMeanwhile) {
    Driven d;
    d.reach(S::saving);
    // Fails at start, so the next save is due at start + 2s, whatever happens after that.
    d.on(On::not_saved);
    for (On e : {On::taken, On::made, On::printed}) d.on(e);
    d.now += 5s;  // at the printer
    d.on(On::written);
    const std::vector<Action> idle = d.on(On::none_waiting);
    // By now the clock is at start + 5s, so the time given is already past. It is handed over as
    // it stands, not counted anew from the moment the worker falls idle.
    EXPECT_EQ(idle, (std::vector<Action>{{.kind = Do::idle, .at = start + 2s}}));
    // Written: the worker waits for orders again, without end.
    d.on(On::due);
    d.on(On::saved);
    // With the kept orders saved, the idle action has no time any more; a leftover one would wake
    // the worker for nothing.
    EXPECT_EQ(d.on(On::none_waiting), std::vector<Action>{{.kind = Do::idle}});
}

TEST(PrintingPolicy, APrinterThatCannotPrintHoldsTheReceiptAndSaysWhy) {
    // One outcome gives two texts: the cause for the queue, and a log line that puts the receipt's
    // name before that cause. A held receipt is logged as "Holding", one cut short as "Printing
    // again", and only the latter's cause says that the receipt was already sent.
    struct Case {
        Event outcome;
        std::string cause;  // as the queue keeps it
        std::string said;   // as the log says it
    };
    const Case cases[] = {
        {{.on = On::held, .printer = PrinterState::PaperOut},
         "Printer: paper out",
         "Holding " + receipt + ": Printer: paper out"},
        {{.on = On::held, .printer = PrinterState::CoverOpen},
         "Printer: cover open",
         "Holding " + receipt + ": Printer: cover open"},
        {{.on = On::held, .printer = PrinterState::Offline},
         "Printer: off-line",
         "Holding " + receipt + ": Printer: off-line"},
        {{.on = On::cut_short, .printer = PrinterState::PaperOut},
         "Printer: paper out after the receipt was sent",
         "Printing again " + receipt + ": Printer: paper out after the receipt was sent"},
        {{.on = On::cut_short, .printer = PrinterState::CoverOpen},
         "Printer: cover open after the receipt was sent",
         "Printing again " + receipt + ": Printer: cover open after the receipt was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        Driven d;
        d.reach(S::printing);
        // At first the outcome leads only to the record. The log line and the display follow once
        // the queue has confirmed the write, so the policy must remember the outcome until then.
        EXPECT_EQ(d.on(c.outcome), (std::vector<Action>{{.kind = Do::record_failure, .text = c.cause}}));
        EXPECT_EQ(d.on(On::written),
                  (std::vector<Action>{{.kind = Do::log_warning, .text = c.said},
                                       {.kind = Do::show_held, .delay = 2s, .printer = c.outcome.printer},
                                       {.kind = Do::wait, .delay = 2s, .at = start + 2s}}));
        // A status check that fails goes on to the next attempt, which says why.
        d.now += 2s;
        EXPECT_EQ(d.on(On::due), std::vector<Action>{{.kind = Do::ask_status}});
        EXPECT_EQ(d.on(On::not_reachable), std::vector<Action>{{.kind = Do::take}});
    }
}

TEST(PrintingPolicy, APrintedReceiptShowsThePrinterAsItSaidOrReadyWhenItSaidNothing) {
    // Each pair is what the printer said and what is shown. Only Unknown is replaced; a warning
    // such as PaperNearEnd is passed on although the receipt printed.
    const std::pair<PrinterState, PrinterState> cases[] = {
        {PrinterState::Ready, PrinterState::Ready},
        {PrinterState::PaperNearEnd, PrinterState::PaperNearEnd},
        {PrinterState::Unknown, PrinterState::Ready},
    };
    for (const auto& [said, shown] : cases) {
        Driven d;
        d.reach(S::printing);
        d.on({.on = On::printed, .printer = said});
        // The state arrives with the printed event but is told only after the mark is written, so
        // it has to be kept in between.
        EXPECT_EQ(d.on(On::written).front(), (Action{.kind = Do::tell_printed, .printer = shown}));
    }
}

TEST(PrintingPolicy, AnOrderNoReceiptCanBeMadeOfOrThatNoJobCanPrint) {
    Driven unprintable;
    unprintable.reach(S::making);
    EXPECT_EQ(unprintable.on(On::cannot_make),
              (std::vector<Action>{{.kind = Do::mark_unprintable, .text = "the order has no items"}}));
    // written carries no cause of its own. The text comes from the earlier cannot_make event, and
    // the policy then goes straight on to the next order.
    EXPECT_EQ(
        unprintable.on(On::written),
        (std::vector<Action>{{.kind = Do::tell_unprintable, .text = "the order has no items"}, {.kind = Do::take}}));

    // It waits, first in line, until the worker is woken.
    Driven no_job;
    no_job.reach(S::making);
    // Unlike cannot_make, the no_job event brings no cause here, so this text is supplied by the
    // policy itself.
    EXPECT_EQ(no_job.on(On::no_job),
              (std::vector<Action>{{.kind = Do::record_failure, .text = "no receipt job in this process"}}));
    // Idle without a time, and not a back-off: no later try is scheduled, because waiting alone
    // would not bring a job into this process.
    EXPECT_EQ(no_job.on(On::written), std::vector<Action>{{.kind = Do::idle}});
}

TEST(PrintingPolicy, AnEventWithoutARuleChangesNothing) {
    Driven d;
    d.reach(S::backing_off);                            // the printer's first wait, 2 s
    EXPECT_THROW(d.on(On::printed), std::logic_error);  // would start its back-off afresh
    EXPECT_THROW(d.on(On::written), std::logic_error);
    EXPECT_EQ(d.policy.state(), S::backing_off);
    // Goes through the due wait into a second printer failure, to show what became of the count
    // after the two refused events.
    for (On e : {On::due, On::taken, On::made, On::print_failed}) d.on(e);
    // 4 s proves that the count survived. Had the refused printed event been taken as a success,
    // this wait would be 2 s again.
    EXPECT_EQ(wait_in(d.on(On::written)).delay, 4s);
}

TEST(PrintingPolicy, DelaysAreToldInWholeSecondsRoundedUp) {
    // Rounding up keeps the text from promising a try earlier than it comes: 1001 ms reads "2 s".
    // The least that is told is "1 s", even for a delay of 0.
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {0ms, "1 s"}, {5ms, "1 s"}, {1000ms, "1 s"}, {1001ms, "2 s"}, {2000ms, "2 s"}, {30000ms, "30 s"},
    };
    for (const auto& [delay, text] : cases) EXPECT_EQ(delay_text(delay), text) << delay.count() << " ms";
}

}  // namespace
}  // namespace tallyslip
