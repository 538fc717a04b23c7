#pragma once

// The one printing worker of a process: a thread that takes the orders of
// an OrderQueue in the order they arrived and turns each into a receipt on
// the printer, so that whoever receives orders (the live-order dialog) only
// queues them and a printer that is down never holds up receiving.
//
// For each order: a receipt number on its first rendering (kept for every
// retry), the receipt rendered, the printer asked its status and the receipt
// printed, the order marked printed. When the printer cannot take it the
// order stays first in line and everything behind it waits (the rules are
// PrintingPolicy's; the worker carries out what it decides):
// - the printer fails or cannot be reached: tried again after 2 s, 4 s, ...
//   at most 30 s, and at once on retry_now();
// - the printer says it cannot print now (paper out, cover open, off-line):
//   its status is asked every 2 s and printing goes on once it can.
// A retried receipt prints in full again: a duplicate beats a missing order.
// An order of which no receipt can be made is marked unprintable with its
// cause and takes no number.
//
// While a receipt is at the printer (on a thread of its own) the worker
// renders the order next in line, still waiting in the queue, so that the
// printer's round trips and the rendering overlap. That receipt is used
// when its order's turn comes, if its number is still the one due then;
// whatever happens meanwhile (a failure, an earlier order adopted ahead of
// it) only delays it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "tallyslip/printer/print.hpp"
#include "tallyslip/printing_policy.hpp"
#include "tallyslip/queue/order_queue.hpp"

namespace tallyslip {

class Logger;

// A receipt made by a job: its file, which the worker prints and then removes.
struct RenderedReceipt {
    std::string image;
};

// The numbers of one series of receipts: a live dialog's 1, 2, 3 ..., or
// the receipts of earlier orders, which go on after their run's last. A
// number is given once per order, at its first rendering, and kept for
// every retry and reprint (the queue keeps it with the order); one that is
// not made (no receipt can be made of the order) is not taken.
class NumberSeries {
public:
    explicit NumberSeries(long long first = 1) : next_(first) {}
    // The number the next order of the series gets.
    long long next() const { return next_.load(); }
    // `number` went to an order: the series goes on after it.
    void taken(long long number) { next_.store(number + 1); }

private:
    std::atomic<long long> next_;
};

// What the sender of orders does around the printing of its own: renders
// and says what is printing. Called on the worker's thread, one call at a
// time. The next order's render may come between one order's printing()
// and printed(), and a render may be used later, or not at all (the order
// is then rendered again): so a render decides nothing (a failure is acted
// on in unprintable(), at the order's turn).
class ReceiptJob {
public:
    virtual ~ReceiptJob() = default;
    // Where the job's orders queued without a number take theirs from;
    // null when every order of the job is queued with its number.
    virtual NumberSeries* numbers() = 0;
    // Renders the receipt of `order` numbered `number` into a file of that
    // order's own (another order's receipt may be printing from its file
    // meanwhile). The worker removes the file after each attempt at
    // printing it (a retry renders again), and an unused one when it stops.
    // Throws when no receipt can be made of it.
    virtual RenderedReceipt render(const QueuedOrder& order, long long number) = 0;
    // Just before each attempt to print the rendered receipt.
    virtual void printing(const QueuedOrder& order, long long number, const RenderedReceipt& receipt) = 0;
    // The receipt printed.
    virtual void printed(const QueuedOrder& order, long long number) = 0;
    // No receipt can be made of the order: `failure` is why.
    virtual void unprintable(const QueuedOrder& order, const std::exception_ptr& failure) = 0;
};

// Where printing stands, for the operator.
struct PrintingStatus {
    // The printer's last known state; Unknown before the first receipt.
    PrinterState printer = PrinterState::Unknown;
    // The last attempt failed (not reached, failed while printing): why,
    // and the receipt it was for ("receipt 3 (order 1234)").
    std::optional<std::string> failure;
    std::string failed_receipt;
    // The order queue cannot be written (another process holds it, its disk
    // is full): why. Printing waits until it can, and the write is tried again.
    std::optional<std::string> queue_failure;
    // Orders received that the queue could not take yet: kept in memory and
    // written (then printed in their turn) once it can.
    int unsaved = 0;
    // Orders of which no receipt could be made since the operator last
    // looked at the orders (acknowledge_unprintable), and the last one's cause.
    int unprintable = 0;
    std::string last_unprintable;
    // Orders not printed whose program has ended (it crashed or was
    // killed) since this one started: the operator may have them printed.
    int earlier = 0;
    int waiting = 0;                                    // orders of this process not yet printed
    int printed_today = 0;                              // by any process
    std::optional<std::chrono::milliseconds> next_try;  // when a retry or a status check is due

    bool operator==(const PrintingStatus&) const = default;
};

// "Printer ready", "Printer: paper out — 3 orders waiting",
// "Printer not reachable: <why> — receipt 3 (order 1234) and 2 more orders
// waiting, next try in 8 s", "Order queue cannot be written: <why> — next
// try in 4 s", "Orders cannot be saved: <why> — 2 kept in memory; free disk
// space or mend the order queue's folder", and the queue's counts: "12
// printed today, 3 waiting"; orders that could not be printed are told
// after it until acknowledged: " · 1 order could not be printed: <why> —
// see Orders…".
std::string printing_status_text(const PrintingStatus& status);

class PrintingWorker {
public:
    // Prints the receipt in `image`; `receipt` names it for the log.
    using Print = std::function<PrintAttempt(const std::string& image, const std::string& receipt)>;
    using StatusCheck = std::function<PrinterStatus()>;
    using StatusListener = std::function<void(const PrintingStatus&)>;
    using OrderListener = std::function<void(const QueuedOrder&)>;

    struct Options {
        PrintingTiming timing{};
        // print_image_when_ready and printer_status unless given.
        Print print{};
        StatusCheck status_check{};
        // Told of every change of the status, on the worker's thread.
        StatusListener on_status{};
        // Told, on the worker's thread, after each change of one order's row
        // (queued, written from memory, taken for printing, numbered,
        // printed, failed or held with its cause, unprintable), with the row
        // as the queue holds it then. Orders queued again or adopted
        // (wake(), adopt_earlier()) are told from their taking on. A
        // listener that throws is logged; printing goes on.
        OrderListener on_order{};
        // The job for orders queued by no one of this process (adopted from
        // an earlier run, queued again from the Orders window).
        std::shared_ptr<ReceiptJob> default_job{};
        // Where failures, holds and retries are logged; tallyslip.print
        // unless given.
        Logger* log = nullptr;
    };

    // Starts the thread. `queue` outlives the worker.
    PrintingWorker(std::shared_ptr<OrderQueue> queue, Options options);
    // Stops (request_stop) and waits for it.
    ~PrintingWorker();
    PrintingWorker(const PrintingWorker&) = delete;
    PrintingWorker& operator=(const PrintingWorker&) = delete;

    // Commits `order_json` to the queue (OrderQueue::enqueue) as an order
    // of `job`, which numbers, renders and reports it, and wakes the
    // worker. Gives the order's id. The worker never sees the order
    // without its job. When the queue cannot take it (or orders received
    // before it still wait to be written), the order is kept in memory and
    // written by the worker as soon as the queue can take it, in the order
    // received; no id is given then (0), and the status says so.
    std::int64_t enqueue(std::string_view order_json, OrderSource source, std::shared_ptr<ReceiptJob> job);
    // The same for several orders of one job, in one commit (a print run):
    // they print in this order, each with the receipt number it is given.
    // Empty when they are kept in memory.
    std::vector<std::int64_t> enqueue(std::span<const NewOrder> orders, std::shared_ptr<ReceiptJob> job);
    // The same without waiting for the queue, for an event loop: the worker
    // writes the orders (after those handed over before them) and prints
    // them in their turn; the queue's failures are told as enqueue's are.
    void enqueue_later(std::span<const NewOrder> orders, std::shared_ptr<ReceiptJob> job);
    // Orders were queued or queued again without a job of their own. The
    // counts are read again by the worker, not by the caller.
    void wake();
    // Makes the orders left unprinted by programs that have ended orders of
    // this queue, in their place in line and with their numbers; those never
    // numbered are numbered by the default job's series, on after the last
    // receipt their own runs numbered. Gives how many.
    int adopt_earlier();
    // The operator asks: the next attempt now, not after its back-off.
    void retry_now();
    // The operator has seen the orders that could not be printed (the
    // Orders window lists them): the status no longer tells of them.
    void acknowledge_unprintable();

    // For a program on its way out; returns at once. No receipt starts
    // after this: the one being printed is finished (sent whole and cut),
    // a wait for a retry or for the printer ends, and every order not
    // printed stays waiting in the queue for the next start.
    void request_stop();
    // The worker has stopped after request_stop: nothing prints any more.
    bool stopped() const;

    // Never waits for the queue's database.
    PrintingStatus status() const;
    OrderQueue& queue() { return *queue_; }
    // For a query made on a thread of its own, which may outlive the worker.
    std::shared_ptr<OrderQueue> shared_queue() const { return queue_; }

private:
    using Event = PrintingPolicy::Event;
    using Action = PrintingPolicy::Action;

    // A receipt rendered, or why none can be made, for an order with the
    // number it was rendered with.
    struct Made {
        std::int64_t id = 0;
        std::shared_ptr<ReceiptJob> job;
        long long number = 0;
        RenderedReceipt receipt;
        std::exception_ptr failure;
    };

    // Feeds the policy the outcome of each of its actions until it stops.
    void run();
    // Carries out one action; gives the event it ended with, if it gives one.
    std::optional<Event> execute(const Action& action);
    // The actions that give an event.
    Event idle(std::optional<std::chrono::steady_clock::time_point> until);
    Event wait(std::chrono::steady_clock::time_point until);
    Event take();
    Event make_in_hand();
    Event print_in_hand();
    Event ask_status();
    // Runs `write`, what the queue must keep of the attempt in hand.
    Event write(const std::function<void()>& write);
    // The worker's last: the kept orders written once more, no receipt file left.
    void finish();
    // Waits until `deadline`, a stop, a retry now or, when `for_work`, work;
    // tells the orders queued meanwhile. Gives what ended it (due when the
    // deadline came).
    PrintingPolicy::On wait_for(std::chrono::steady_clock::time_point deadline, bool for_work);

    // The receipt of `order` numbered `number`: the one rendered ahead if it
    // fits, else rendered now.
    Made make(const QueuedOrder& order, const std::shared_ptr<ReceiptJob>& job, long long number);
    // Renders the order next in line unless one is held already; never throws.
    void render_ahead();
    // Runs the print step and turns a failure to choose the printer into a
    // failed attempt.
    PrintAttempt print_receipt(const std::string& image, const std::string& receipt);
    std::shared_ptr<ReceiptJob> job_for(std::int64_t id);
    // The number the order's receipt has, or gets at its first rendering.
    static long long number_for(const QueuedOrder& order, ReceiptJob& job);
    void forget(std::int64_t id);
    Logger& log() const { return *options_.log; }
    void publish(const std::function<void(PrintingStatus&)>& change);
    // Runs a call of the job in hand; what it throws is logged.
    void tell_job(const std::function<void()>& call);
    // on_order of the rows of `ids` as they are now; never throws.
    void tell_orders(const std::vector<std::int64_t>& ids);
    // The rows of `ids` as they are now, for on_order; never throws.
    std::vector<QueuedOrder> read_back(const std::vector<std::int64_t>& ids);
    void tell(const std::vector<QueuedOrder>& rows);
    // With commit_mutex_ held: commits `orders` and gives their ids.
    std::vector<std::int64_t> commit(std::span<const NewOrder> orders, const std::shared_ptr<ReceiptJob>& job);
    // Keeps `orders` in memory behind those kept before them.
    void keep(std::span<const NewOrder> orders, const std::shared_ptr<ReceiptJob>& job);
    int kept_count() const;
    bool saving_failed() const;
    struct KeptWrite {
        int saved = 0;
        std::optional<std::string> cause;  // why the rest are still kept
    };
    // With commit_mutex_ held: writes the orders kept in memory, oldest
    // first, as far as the queue takes them.
    KeptWrite write_kept();
    // The worker's turn at the orders kept in memory; true when none is left.
    bool save_unsaved();
    // The queue's daily removal of old orders, once due; never throws.
    void prune_when_due();
    // Counts the orders left by programs that ended, once due; never throws.
    void check_earlier_when_due();

    // Orders received that the queue could not take yet, in the order received.
    struct Unsaved {
        std::string order_json;
        OrderSource source;
        std::optional<long long> receipt_number;
    };
    struct UnsavedBatch {
        std::vector<Unsaved> orders;
        std::shared_ptr<ReceiptJob> job;
    };

    std::shared_ptr<OrderQueue> queue_;
    Options options_;

    // Held across writes of new orders to the queue (which may wait for
    // its database), never by an event loop.
    std::mutex commit_mutex_;
    // Never held across a wait for the queue's database: status() must not
    // wait for one.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool work_ = true;            // orders may be waiting
    bool recount_ = false;        // the queue's counts may have changed
    bool retry_now_ = false;      // the operator asked
    bool saving_failed_ = false;  // the last write of new orders failed
    std::map<std::int64_t, std::shared_ptr<ReceiptJob>> jobs_;
    std::deque<UnsavedBatch> unsaved_;
    // Orders committed whose listener (on_order) has not been told yet.
    std::vector<std::int64_t> untold_;
    PrintingStatus status_;

    // The worker's thread only.
    std::chrono::steady_clock::time_point next_prune_;
    std::chrono::steady_clock::time_point next_earlier_check_;
    std::optional<QueuedOrder> order_;  // the order in hand
    std::string receipt_name_;          // its receipt, as the log names it
    Made made_;                         // its receipt
    std::optional<Made> ahead_;         // the next order's, rendered ahead
    std::thread thread_;
};

}  // namespace tallyslip
