#pragma once

// The durable order queue: every received order is a row of an SQLite
// database (WAL journal, synchronous=FULL), committed and flushed to disk
// before anything else is done with it, so a crash, a power cut, a closed
// program or a printer that is down never loses it.
//
// One OrderQueue per process. It is an owner of rows: the orders it enqueues
// or adopts are its own, and only it takes them for printing. Several
// processes may share one database; each leaves the others' rows alone while
// they run, and the rows of one that has ended (closed, crashed or killed)
// are "earlier" rows that a later process may adopt. Every call is safe from
// any thread; calls wait for each other. Failures throw QueueError naming
// the database file and the cause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tallyslip/queue/queue_error.hpp"
#include "tallyslip/queue/queue_settings.hpp"

namespace tallyslip {

enum class OrderSource { live, file };  // the live-order dialog, an export file

// waiting -> printing -> printed, or back to waiting after a failed attempt,
// or unprintable when no receipt can be made of the order.
enum class OrderState { waiting, printing, printed, unprintable };

// Who holds a row. Only waiting and printing rows are held in earnest: a
// process takes only its own, and adopts only those of an earlier run.
enum class OrderHolder {
    this_queue,     // this OrderQueue
    other_running,  // another process that has the queue open now: leave it alone
    earlier_run,    // a process that has ended
};

// "live", "file"; "waiting", "printing", "printed", "unprintable" (as stored).
std::string_view source_name(OrderSource source);
std::string_view state_name(OrderState state);

using QueueTime = std::chrono::system_clock::time_point;

struct QueuedOrder {
    std::int64_t id = 0;  // unique in the database, never reused while the row lives
    QueueTime received_at;
    OrderSource source = OrderSource::live;
    std::string order_json;  // the bytes as received, exactly
    // Given with the receipt's first rendering and kept for every retry,
    // reprint and later run; absent until then.
    std::optional<long long> receipt_number;
    OrderState state = OrderState::waiting;
    int attempts = 0;                         // times taken for printing
    std::optional<std::string> last_failure;  // the cause of the last failed attempt or of "unprintable"
    std::optional<QueueTime> printed_at;      // the last time it printed
    OrderHolder holder = OrderHolder::this_queue;
    long owner_pid = 0;  // the process that holds or last held it, for messages
    // Read from order_json once, when it was queued (summarize_order): empty
    // where the order has none or cannot be read.
    std::string customer;  // the customer's name
    std::string phone;     // the customer's phone number
    std::string total;
};

struct NewOrder {
    std::string_view order_json;
    OrderSource source = OrderSource::live;
    std::optional<long long> receipt_number;
};

struct QueueCounts {
    int printed_today = 0;  // printed since local midnight, by any process
    int waiting = 0;        // this queue's waiting and printing orders
};

using QueueClock = std::function<QueueTime()>;

struct QueueOptions {
    std::string path;  // the database file
    int keep_days = DEFAULT_KEEP_DAYS;
    QueueClock clock = [] { return std::chrono::system_clock::now(); };
    // How long a write waits for another process's transaction to end.
    int busy_timeout_ms = QUEUE_BUSY_TIMEOUT_MS;
    // The SQLite VFS the file is reached through; empty: SQLite's default.
    // Tests name one that fails writes as a full disk would.
    std::string vfs = {};
};

// The database at default_queue_path() and keep_days from the Settings.
// Throws QueueError or ConfigError.
QueueOptions queue_options_from_settings();

class OrderQueue {
public:
    // Makes the database's folders (owner-only, 0700) and file (0600) when
    // missing, opens it, becomes an owner and removes printed orders older
    // than keep_days.
    explicit OrderQueue(QueueOptions options);
    // Closes the database; the rows still waiting here become earlier rows.
    ~OrderQueue();
    OrderQueue(const OrderQueue&) = delete;
    OrderQueue& operator=(const OrderQueue&) = delete;

    const std::string& path() const;
    // When the database could not be read at the open: what became of it
    // (set aside, a new one started, the orders carried over), for the
    // operator.
    const std::optional<std::string>& recovery() const;

    // --- receiving ---

    // Adds a waiting order held by this queue, behind every order queued
    // before it, and returns its id. The row is committed and on disk when
    // this returns. An order whose receipt number is decided already (a
    // print run's) is given it here, so that a later run prints it with
    // that number.
    std::int64_t enqueue(std::string_view order_json, OrderSource source,
                         std::optional<long long> receipt_number = std::nullopt);
    // The same for several orders, in this order, in one commit: all are
    // queued or, on failure, none. Gives their ids.
    std::vector<std::int64_t> enqueue_all(std::span<const NewOrder> orders);

    // --- the printing worker ---

    // Takes this queue's first waiting order (in the order queued) for
    // printing: it becomes printing and its attempts grow by one. Nothing
    // when none waits.
    std::optional<QueuedOrder> take_next();
    // The order take_next() would give now, left waiting: the worker
    // renders it while the order before it prints.
    std::optional<QueuedOrder> peek_next();
    // Records the number the receipt was first rendered with.
    void set_receipt_number(std::int64_t id, long long number);
    void mark_printed(std::int64_t id);
    // The attempt failed: the order waits again, first in line, with `cause`.
    void record_failure(std::int64_t id, std::string_view cause);
    // No receipt can be made of the order: it is done with, and never taken again.
    void mark_unprintable(std::int64_t id, std::string_view cause);
    // Each of the four above throws QueueError unless the order is one this
    // queue has taken and not yet marked. These five calls commit without
    // waiting for the disk (the next enqueue flushes them too): a crash of
    // the program loses none of them, a power cut at most the last few,
    // whose orders then print once more.

    // --- start-up and the Orders window ---

    // Waiting and printing orders whose holder has ended, in the order queued.
    std::vector<QueuedOrder> earlier_unprinted();
    // Makes every order of earlier_unprinted() a waiting order of this queue,
    // keeping its place in line (ahead of later orders) and its receipt
    // number. Returns how many.
    int adopt_earlier();
    // Queues the order for printing once more, behind the orders waiting
    // now, keeping its receipt number. An order already waiting or printing
    // in this queue stays as it is; one waiting or printing in another
    // running process is left alone and throws QueueError.
    void print_again(std::int64_t id);

    // Orders received in the last `days` days, and older ones not yet
    // printed, newest first.
    std::vector<QueuedOrder> recent(int days);
    // The row of order `id` as it is now; nothing when there is no such
    // order (never was, or removed).
    std::optional<QueuedOrder> order(std::int64_t id);
    QueueCounts counts();

    // Removes printed orders printed more than keep_days days ago, and
    // unprintable ones received that long ago; returns how many. Gives the
    // file's free space back to the disk when much of it is free. Done on
    // opening too; the printing worker of a running program calls it daily.
    int remove_expired();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tallyslip
