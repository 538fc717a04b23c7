/*
 * Turns each event the printing worker reports into the list of actions it carries out next, by
 * looking up the current state and the event in a constant table. handle() finds the row, stores
 * what the event tells, works out one delay for the row, expands the row's effects into actions
 * and, when the state changes, ends with the new state's entry action. Causes, receipt names and
 * printer states are kept in members between calls, because a queue write often comes between the
 * event that brings them and the action that shows or logs them. The caller starts with the action
 * from begin() and then feeds one event at a time, each answering the last action it was given.
 */
#include "tallyslip/printing_policy.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tallyslip {
namespace {

using S = PrintingPolicy::State;
using On = PrintingPolicy::On;
using Do = PrintingPolicy::Do;

// Where a row's wait comes from.
enum class Wait {
    none,
    printer,       // the printer's back-off
    queue,         // the queue's back-off
    // Besides giving a delay, this one fixes the moment in kept_retry_at_, which the idle action
    // carries later.
    kept,          // the kept orders' back-off
    // A constant delay: it does not grow however long the printer holds the order.
    status_check,  // PrintingTiming::status_check
};

// What a row does besides entering its next state, in this order.
enum class Effect {
    // Must stay the first enumerator: a row that lists fewer than three effects has the rest
    // zero-initialised, and zero has to mean no effect.
    none,
    again,  // the state's own action once more (a write after its wait, say)
    // For rows that stay in their state. Rows that enter backing_off or holding get their wait
    // from the entry action instead and must not list this too, or the worker would be told to
    // wait twice.
    wait,   // wait the row's wait
    ask_status,
    take_number,
    tell_printed,
    tell_unprintable,
    show_held,
    show_printer,
    show_failure,
    show_next_try,
    show_queue_failure,
    log_hold,           // "Holding <receipt>: <cause>", "Printing again <receipt>: <cause>"
    log_next_try,       // "Next try in <delay>"
    log_take_failure,   // the queue's failure as it said it
    log_write_failure,  // "The order queue cannot be written: <cause>; next try in <delay>"
};

// One rule: in `state`, on event `on`, go to `next`. The fields left out of a table line fall back
// to no wait and no effects, which is why the plain moves need only three values.
struct Row {
    S state;
    On on;
    S next;
    Wait wait = Wait::none;
    std::array<Effect, 3> effects{};
};

using E = Effect;
using W = Wait;

// Every transition of the worker. A row that changes the state ends with the
// new state's own action (entry()); one that stays does only its effects. A
// pair missing here is an event that cannot end what the state's action
// does. The worker feeds retry_now as due.
constexpr Row transitions[] = {
    // state                event                next                    wait             effects
    {S::idle, On::work, S::saving},
    {S::idle, On::due, S::saving},
    {S::idle, On::stop, S::stopped},
    {S::saving, On::saved, S::taking},
    {S::saving, On::not_saved, S::taking, W::kept},
    {S::taking, On::taken, S::making},
    {S::taking, On::none_waiting, S::idle},
    {S::taking, On::queue_failed, S::backing_off, W::queue, {E::log_take_failure, E::show_queue_failure}},
    {S::taking, On::stop, S::stopped},
    {S::making, On::made, S::printing},
    {S::making, On::made_unnumbered, S::numbering},
    {S::making, On::cannot_make, S::marking_unprintable},
    {S::making, On::no_job, S::recording_no_job},
    {S::numbering, On::written, S::printing, W::none, {E::take_number}},
    {S::printing, On::printed, S::marking_printed},
    {S::printing, On::held, S::recording_hold},
    {S::printing, On::cut_short, S::recording_hold},
    {S::printing, On::print_failed, S::recording_failure},
    {S::marking_printed, On::written, S::taking, W::none, {E::tell_printed}},
    {S::marking_unprintable, On::written, S::taking, W::none, {E::tell_unprintable}},
    {S::recording_hold, On::written, S::holding, W::status_check, {E::log_hold, E::show_held}},
    {S::recording_failure,
     On::written,
     S::backing_off,
     W::printer,
     {E::show_failure, E::show_next_try, E::log_next_try}},
    {S::recording_no_job, On::written, S::idle},
    // A write the queue could not take is tried again on the queue's back-off.
    {S::numbering, On::write_failed, S::numbering, W::queue, {E::log_write_failure, E::show_queue_failure, E::wait}},
    {S::numbering, On::due, S::numbering, W::none, {E::again}},
    {S::numbering, On::stop, S::stopped},
    {S::marking_printed,
     On::write_failed,
     S::marking_printed,
     W::queue,
     {E::log_write_failure, E::show_queue_failure, E::wait}},
    {S::marking_printed, On::due, S::marking_printed, W::none, {E::again}},
    {S::marking_printed, On::stop, S::stopped},
    {S::recording_hold,
     On::write_failed,
     S::recording_hold,
     W::queue,
     {E::log_write_failure, E::show_queue_failure, E::wait}},
    {S::recording_hold, On::due, S::recording_hold, W::none, {E::again}},
    {S::recording_hold, On::stop, S::stopped},
    {S::recording_failure,
     On::write_failed,
     S::recording_failure,
     W::queue,
     {E::log_write_failure, E::show_queue_failure, E::wait}},
    {S::recording_failure, On::due, S::recording_failure, W::none, {E::again}},
    {S::recording_failure, On::stop, S::stopped},
    {S::recording_no_job,
     On::write_failed,
     S::recording_no_job,
     W::queue,
     {E::log_write_failure, E::show_queue_failure, E::wait}},
    {S::recording_no_job, On::due, S::recording_no_job, W::none, {E::again}},
    {S::recording_no_job, On::stop, S::stopped},
    {S::marking_unprintable,
     On::write_failed,
     S::marking_unprintable,
     W::queue,
     {E::log_write_failure, E::show_queue_failure, E::wait}},
    {S::marking_unprintable, On::due, S::marking_unprintable, W::none, {E::again}},
    {S::marking_unprintable, On::stop, S::stopped},
    {S::backing_off, On::due, S::taking},
    {S::backing_off, On::stop, S::stopped},
    {S::holding, On::due, S::holding, W::none, {E::ask_status}},
    {S::holding, On::can_print, S::taking},
    {S::holding, On::not_reachable, S::taking},
    {S::holding, On::cannot_print, S::holding, W::status_check, {E::show_printer, E::wait}},
    {S::holding, On::stop, S::stopped},
};

// Searches from the top and takes the first match, so a second row for the same pair would have no
// effect. Null means the event does not belong to the state, which handle() turns into an
// exception.
const Row* transition(S state, On on) {
    for (const Row& row : transitions) {
        if (row.state == state && row.on == on) return &row;
    }
    return nullptr;
}

// Used for the text of handle()'s exception. The switch has no default, so a compiler that checks
// enum switches can point out a state added without a name.
const char* state_name(S state) {
    switch (state) {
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

const char* event_name(On on) {
    switch (on) {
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

}  // namespace

// Adding 999 before the division rounds up: 2000 ms gives 2 s and 2001 ms gives 3 s. A zero delay
// would give 0, which the max lifts to 1 s.
std::string delay_text(std::chrono::milliseconds delay) {
    const auto seconds = std::max<long long>(1, (delay.count() + 999) / 1000);
    return std::to_string(seconds) + " s";
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(first), longest_(longest), delay_(first) {}

// Returns the stored delay and prepares the one after it. With 2 s and 30 s the calls give 2, 4,
// 8, 16, 30, 30 s: the doubled 32 is cut to 30 and stays there.
std::chrono::milliseconds Backoff::next() {
    const std::chrono::milliseconds delay = delay_;
    delay_ = std::min(delay_ * 2, longest_);
    // A flag of its own, because delay_ cannot tell whether a wait was given: when first equals
    // longest it never changes.
    engaged_ = true;
    return delay;
}

void Backoff::reset() {
    delay_ = first_;
    engaged_ = false;
}

// The three back-offs start from the same timings but advance and reset separately, so a failing
// queue does not lengthen the wait for the printer.
PrintingPolicy::PrintingPolicy(PrintingTiming timing)
    : timing_(timing),
      printer_(timing.first_retry, timing.longest_retry),
      queue_(timing.first_retry, timing.longest_retry),
      kept_(timing.first_retry, timing.longest_retry) {}

// Carries no time limit, as no kept orders have failed to be written yet. The state is already
// idle, so the answer to this action goes straight to handle().
std::vector<PrintingPolicy::Action> PrintingPolicy::begin() const { return {{.kind = Do::idle}}; }

std::vector<PrintingPolicy::Action> PrintingPolicy::handle(const Event& event, TimePoint now) {
    // Lets the rows for `due` serve the operator's request as well. The event itself is left
    // alone, so the exception below still names retry_now.
    const On on = event.on == On::retry_now ? On::due : event.on;
    const Row* row = transition(state_, on);
    // Checked before any member is changed; this is what leaves the policy as it was when the
    // event is refused.
    if (!row) {
        throw std::logic_error(std::string("the printing worker's policy has no rule for ") + event_name(event.on) +
                               " in state " + state_name(state_));
    }

    std::vector<Action> actions;
    // What the event tells, kept for the actions that need it later.
    switch (event.on) {
    case On::made:
    case On::made_unnumbered: receipt_ = event.receipt; break;
    case On::cannot_make:
    // A write_failed cause is not stored here: write_text_ must keep the text being written, so
    // that the repeated write says the same thing.
    case On::print_failed: write_text_ = event.cause; break;
    case On::no_job: write_text_ = "no receipt job in this process"; break;
    case On::printed:
        printer_state_ = event.printer;
        printer_.reset();  // a receipt printed: the printer is trusted again
        break;
    case On::held:
    case On::cut_short:
        // printer_ is not reset by a hold. After failures that waited 2 s and 4 s, a hold followed
        // by another failure waits 8 s.
        printer_state_ = event.printer;
        // Set for both events, so a plain hold clears what an earlier cut-short receipt left.
        cut_short_ = event.on == On::cut_short;
        write_text_ =
            std::string(printer_state_text(event.printer)) + (cut_short_ ? " after the receipt was sent" : "");
        break;
    case On::cannot_print: printer_state_ = event.printer; break;
    case On::saved:
        kept_.reset();
        // Without this the next idle action would still carry the old retry time.
        kept_retry_at_.reset();
        break;
    case On::written:
    case On::taken:
    case On::none_waiting:
        // The queue did what it failed to do before.
        if (queue_.engaged()) {
            // Sent only if the queue had failed since its last success, and placed ahead of the
            // row's effects, so whatever they show comes after the clearing.
            actions.push_back({.kind = Do::clear_queue_failure});
            queue_.reset();
        }
        break;
    default: break;
    }

    // Worked out once, before the effects, because next() advances the back-off: the text shown,
    // the log line and the wait itself must all quote the same delay.
    std::chrono::milliseconds delay{0};
    switch (row->wait) {
    case Wait::none: break;
    case Wait::printer: delay = printer_.next(); break;
    case Wait::queue: delay = queue_.next(); break;
    case Wait::kept:
        delay = kept_.next();
        // Kept as a moment, not a length, since the worker goes on to take and print queued orders
        // before it is idle again. The time may already have passed by then.
        kept_retry_at_ = now + delay;
        break;
    case Wait::status_check: delay = timing_.status_check; break;
    }

    // The action a state starts with, and does again after a failed write's wait.
    const auto entry = [&](S state) -> Action {
        switch (state) {
        case S::idle: return {.kind = Do::idle, .at = kept_retry_at_};
        case S::saving: return {.kind = Do::save_kept};
        case S::taking: return {.kind = Do::take};
        case S::making: return {.kind = Do::make};
        case S::numbering: return {.kind = Do::write_number};
        case S::printing: return {.kind = Do::print};
        case S::marking_printed: return {.kind = Do::mark_printed};
        // These states differ in what follows the write, not in the write itself; write_text_ was
        // set by the event that led here.
        case S::recording_hold:
        case S::recording_failure:
        case S::recording_no_job: return {.kind = Do::record_failure, .text = write_text_};
        case S::marking_unprintable: return {.kind = Do::mark_unprintable, .text = write_text_};
        case S::backing_off:
        // The delay comes from the row being applied, so each row that enters these states must
        // name a wait; otherwise the delay would be zero.
        case S::holding: return {.kind = Do::wait, .delay = delay, .at = now + delay};
        // No row starts from stopped, so an event fed after this action throws.
        case S::stopped: return {.kind = Do::finish};
        }
        throw std::logic_error("the printing worker has no such state");
    };

    for (const Effect effect : row->effects) {
        switch (effect) {
        case E::none: break;
        // Rows with this effect keep their state, so state_ names the action whose write failed.
        case E::again: actions.push_back(entry(state_)); break;
        case E::wait: actions.push_back({.kind = Do::wait, .delay = delay, .at = now + delay}); break;
        case E::ask_status: actions.push_back({.kind = Do::ask_status}); break;
        case E::take_number: actions.push_back({.kind = Do::take_number}); break;
        // Unknown is replaced only in the action; printer_state_ keeps what the printer reported.
        case E::tell_printed: {
            // A printer that gave no answer printed all the same.
            const PrinterState shown = printer_state_ == PrinterState::Unknown ? PrinterState::Ready : printer_state_;
            actions.push_back({.kind = Do::tell_printed, .printer = shown});
            break;
        }
        case E::tell_unprintable: actions.push_back({.kind = Do::tell_unprintable, .text = write_text_}); break;
        case E::show_held: actions.push_back({.kind = Do::show_held, .delay = delay, .printer = printer_state_}); break;
        case E::show_printer: actions.push_back({.kind = Do::show_printer, .printer = printer_state_}); break;
        case E::show_failure:
            actions.push_back({.kind = Do::show_failure, .text = write_text_, .receipt = receipt_});
            break;
        case E::show_next_try: actions.push_back({.kind = Do::show_next_try, .delay = delay}); break;
        // Uses the event's own cause, which is the queue's trouble, and not write_text_, which may
        // hold the printer's.
        case E::show_queue_failure:
            actions.push_back({.kind = Do::show_queue_failure, .text = event.cause, .delay = delay});
            break;
        case E::log_hold:
            actions.push_back({.kind = Do::log_warning,
                               .text = (cut_short_ ? "Printing again " : "Holding ") + receipt_ + ": " + write_text_});
            break;
        case E::log_next_try:
            actions.push_back({.kind = Do::log_warning, .text = "Next try in " + delay_text(delay)});
            break;
        case E::log_take_failure:
            actions.push_back({.kind = Do::log_error, .text = event.cause, .failure = event.failure});
            break;
        case E::log_write_failure:
            actions.push_back(
                {.kind = Do::log_error,
                 .text = "The order queue cannot be written: " + event.cause + "; next try in " + delay_text(delay),
                 .failure = event.failure});
            break;
        }
    }
    // A row that stays gets no entry action; its effects supply the one that brings the next
    // event. For example, `written` in recording_failure gives show_failure, show_next_try, the
    // log line "Next try in 2 s" and then, from here, the wait of backing_off.
    if (row->next != state_) actions.push_back(entry(row->next));
    state_ = row->next;
    return actions;
}

}  // namespace tallyslip
