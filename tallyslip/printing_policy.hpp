#pragma once

// The printing worker's rules, and the one place that decides what it does
// next with the orders of its queue.
//
// The policy only decides. It reads no clock, starts no thread and touches
// neither the queue nor the printer: the worker feeds it each event with the
// time it happened and carries out the actions it returns, in their order;
// the last action of each answer is the one whose outcome is the next event.
//
// The rules:
// - Orders print one at a time, in the order queued; the orders kept in
//   memory (the queue could not take them yet) are written first.
// - A receipt takes its number at its first rendering; the queue keeps the
//   number before the receipt prints.
// - A failed attempt (the printer failed or cannot be reached) is tried again
//   after 2 s, 4 s, 8 s ... at most 30 s (PrintingTiming::first_retry and
//   longest_retry); the wait starts again from the first after a receipt
//   prints.
// - A printer that says it cannot print now (paper out, cover open, off-line)
//   holds the order: its status is asked every status_check, and printing
//   goes on once it can print, or once it cannot be reached (the attempt
//   then says why). A receipt the paper ran out on prints again, whole.
// - No receipt can be made of an order: it is marked unprintable and takes
//   no number. No job of this process can print it: it waits, first in line,
//   until the worker is woken.
// - What the queue must keep of an attempt (the number, printed, a failure,
//   unprintable) is tried again on a back-off of its own until it is written:
//   a receipt on paper that the queue does not know of would print again at
//   the next start. A queue that fails to give the next order is tried
//   again the same way.
// - Orders the queue could not take are written again on a back-off of their
//   own; new orders do not cut that wait short, they join the kept ones.
// - The operator's retry now ends any wait at once, as its time would.
// - Stop: seen before the next order is taken and in any wait. The receipt
//   at the printer is finished and what its attempt leaves in the queue is
//   tried (a wait after that write failed ends at stop); every order not
//   printed stays waiting in the queue for the next start.
//
// One function doubles a wait (Backoff::next): the printer, the queue and
// the kept orders each have a back-off of their own.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tallyslip/printer/status.hpp"

namespace tallyslip {

struct PrintingTiming {
    std::chrono::milliseconds first_retry{2000};
    std::chrono::milliseconds longest_retry{30000};
    std::chrono::milliseconds status_check{2000};  // while the printer holds
    // How often a running worker has the queue remove its old orders.
    std::chrono::milliseconds prune_every{std::chrono::hours(24)};
    // How often a running worker looks for orders left by a program that ended.
    std::chrono::milliseconds earlier_check{std::chrono::seconds(10)};
};

// A wait as the operator reads it: whole seconds, rounded up, never "0 s".
std::string delay_text(std::chrono::milliseconds delay);

// The delays between tries of one thing: first, then each doubled, up to longest.
class Backoff {
public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // The wait before the next try; the one after it is twice as long, at most longest.
    std::chrono::milliseconds next();
    // Something succeeded: the next wait is the first again.
    void reset();
    // A wait was given since the last reset.
    bool engaged() const { return engaged_; }

private:
    std::chrono::milliseconds first_, longest_, delay_;
    bool engaged_ = false;
};

class PrintingPolicy {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class State {
        idle,                 // nothing to print: waiting for orders
        saving,               // writing the orders kept in memory
        taking,               // asking the queue for the next order
        making,               // the order's receipt being made
        numbering,            // the queue keeping the receipt's number
        printing,             // the receipt at the printer
        marking_printed,      // the queue keeping that it printed
        recording_hold,       // ... that the printer holds it (or cut it short)
        recording_failure,    // ... that the printer failed
        recording_no_job,     // ... that no job of this process can print it
        marking_unprintable,  // ... that no receipt can be made of it
        backing_off,          // waiting before the next attempt
        holding,              // the printer cannot print: asking its status now and then
        stopped,              // nothing more
    };

    // Events: what ended the action in hand.
    enum class On {
        work,             // idle: orders may be waiting
        due,              // the time waited for has come
        retry_now,        // the operator asked: ends a wait as `due` would
        stop,             // the program is on its way out
        saved,            // every order kept in memory is in the queue (or none was kept)
        not_saved,        // some are still kept: the queue could not take them
        taken,            // the next order, taken for printing
        none_waiting,     // no order waits
        queue_failed,     // the queue failed to give the next order: `cause`
        made,             // the receipt, `receipt` naming it; its number is the queue's already
        made_unnumbered,  // the same, with a number the queue does not have yet
        cannot_make,      // no receipt can be made of the order: `cause`
        no_job,           // no job of this process can print the order
        written,          // the queue took the write in hand
        write_failed,     // it could not: `cause`
        printed,          // the receipt printed; `printer` as it said after it
        held,             // the printer said it cannot print (`printer`); nothing was sent
        cut_short,        // sent whole, then the printer said it cannot print (`printer`)
        print_failed,     // the printer failed or cannot be reached: `cause`
        can_print,        // holding: the printer can print now
        cannot_print,     // holding: it still cannot (`printer`)
        not_reachable,    // holding: its status could not be asked
    };

    struct Event {
        On on;
        PrinterState printer = PrinterState::Unknown;
        std::string receipt{};         // made: "receipt 3 (order 1234)"
        std::string cause{};           // the failures: why, in one line
        std::exception_ptr failure{};  // queue_failed, write_failed: for the log
    };

    enum class Do {
        // Each of these gives the next event.
        idle,          // wait for orders (On::work), until `at` when given (On::due) and then not
                       // cut short by orders: they join those kept in memory
        wait,          // until `at` (On::due), or retry now, or stop
        save_kept,     // write the orders kept in memory, oldest first, as far as the queue takes them
        take,          // take the next order (On::stop instead once stopping)
        make,          // its job, its number and its receipt
        write_number,  // the queue keeps the receipt's number
        print,         // tell the job, send the receipt (render the next order meanwhile)
        mark_printed,
        record_failure,    // `text`: why; the order waits again, first in line
        mark_unprintable,  // `text`: why
        ask_status,        // the printer's status
        finish,            // the worker's last: the kept orders written once more, nothing left behind
        // These give none.
        take_number,          // the job's series goes on after the receipt's number
        tell_printed,         // its job forgotten and told, the counts; `printer` to show
        tell_unprintable,     // the same; `text`: why
        show_held,            // `printer`, the next status check after `delay`
        show_printer,         // `printer`
        show_failure,         // `text`: the failure, `receipt`: whose
        show_next_try,        // `delay`
        show_queue_failure,   // `text`, the next try after `delay`
        clear_queue_failure,  // the queue took what it failed to take before
        log_warning,          // `text`
        log_error,            // `text`, `failure`
    };

    struct Action {
        Do kind;
        std::string text{};
        std::string receipt{};
        std::chrono::milliseconds delay{0};
        std::optional<TimePoint> at{};
        PrinterState printer = PrinterState::Unknown;
        std::exception_ptr failure{};

        bool operator==(const Action&) const = default;
    };

    explicit PrintingPolicy(PrintingTiming timing);

    // The first action, in state idle: look for orders.
    std::vector<Action> begin() const;
    // Decides what `event`, which happened at `now`, does. Throws
    // std::logic_error for an event that cannot end what the state's action
    // does (the worker's fault); the policy is then left as it was.
    std::vector<Action> handle(const Event& event, TimePoint now);

    State state() const { return state_; }

private:
    State state_ = State::idle;
    PrintingTiming timing_;
    Backoff printer_;                         // failed attempts at the printer
    Backoff queue_;                           // the queue failing what the attempt in hand needs of it
    Backoff kept_;                            // the orders kept in memory
    std::optional<TimePoint> kept_retry_at_;  // when they are written again
    std::string receipt_;                     // the receipt in hand
    std::string write_text_;                  // what the failure being written says
    PrinterState printer_state_ = PrinterState::Unknown;
    bool cut_short_ = false;
};

}  // namespace tallyslip
