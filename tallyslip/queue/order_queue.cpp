/*
 * Keeps orders in an SQLite table that several processes may share, each row carrying a state and
 * the token of the queue that holds it. An order enters as waiting, take_next makes the first
 * waiting one of this queue printing, and mark_printed, mark_unprintable or record_failure ends
 * the attempt, the last by putting it back to waiting. The calls that end an attempt or record a
 * receipt number work only on an order this queue has taken and not yet finished. Orders whose
 * holder no longer runs are recognised by their token and can be taken over. The public calls that
 * use the database hold one mutex, because they share a connection and prepared statements.
 */
#include "tallyslip/queue/order_queue.hpp"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

#include "tallyslip/queue/order_summary.hpp"
#include "tallyslip/queue/queue_database.hpp"
#include "tallyslip/queue/queue_owner.hpp"

namespace tallyslip {

namespace {

// The 64-bit type carries over to products such as `days * kMsPerDay`: 25 days are 2,160,000,000
// ms, already more than a 32-bit int holds.
constexpr std::int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

// Times are stored as whole milliseconds since the epoch, so a time read back through from_ms has
// lost its finer part.
std::int64_t to_ms(QueueTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

QueueTime from_ms(std::int64_t ms) { return QueueTime(std::chrono::milliseconds(ms)); }

// Local midnight at the start of the day that holds `t`.
QueueTime start_of_local_day(QueueTime t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // -1 lets mktime work out whether summer time applied at midnight. The flag left by
    // localtime_r is that of `t`: on a day when the clocks went forward at 02:00, an afternoon `t`
    // says summer time though midnight was still standard time, and the result would be an hour
    // off.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// The index of the matching name becomes the enum value, so each name table must list its names in
// the order of the enumerators.
template <typename Enum, std::size_t N>
Enum parse_name(const std::string& text, const std::string_view (&names)[N], const std::string& path) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<Enum>(i);
    // One row with an unknown name makes the whole call fail, listings included, rather than being
    // skipped or given a made-up state.
    throw QueueError("cannot read the order queue " + path + ": unknown value \"" + text + "\" in a row");
}

// These texts are what the rows contain, and the SQL below spells the state names out again.
// Changing one here alone would leave existing rows unreadable and the statements matching
// nothing.
const std::string_view kSourceNames[] = {"live", "file"};
const std::string_view kStateNames[] = {"waiting", "printing", "printed", "unprintable"};

// The printing worker's marks are committed without waiting for the disk:
// they survive a crash of the program at once, and reach the disk with the
// next flush, which the next enqueue makes for the whole journal. A power
// cut may lose the last few marks; their orders then print once more, the
// side to err on. Waiting for the disk at every mark would hold the worker
// up for milliseconds per order. Everything else keeps synchronous=FULL.
class UnflushedCommits {
public:
    // To be created outside a transaction, since SQLite refuses to change this setting inside one.
    // The setting belongs to the whole connection, so the queue's mutex must be held until the
    // destructor has put it back.
    explicit UnflushedCommits(SqliteDatabase& db) : db_(db) {
        db_.execute("PRAGMA synchronous = NORMAL", "commit without flushing");
    }
    ~UnflushedCommits() {
        // An exception leaving a destructor would end the program, and this one also runs while a
        // failed write is already unwinding.
        try {
            db_.execute("PRAGMA synchronous = FULL", "turn on flushing at every commit");
        } catch (const QueueError&) {
            // Only a later commit is then flushed less often than meant.
        }
    }
    UnflushedCommits(const UnflushedCommits&) = delete;
    UnflushedCommits& operator=(const UnflushedCommits&) = delete;

private:
    SqliteDatabase& db_;
};

}  // namespace

std::string_view source_name(OrderSource source) { return kSourceNames[static_cast<int>(source)]; }
std::string_view state_name(OrderState state) { return kStateNames[static_cast<int>(state)]; }

QueueOptions queue_options_from_settings() {
    QueueOptions options;
    options.path = default_queue_path();
    options.keep_days = queue_keep_days();
    return options;
}

struct OrderQueue::Impl {
    // Members are initialised in the order of their declaration, not of this list: `options` first
    // because the path is needed, then `recovery`, which the opening of `db` fills through a
    // pointer, then `db` before the statements prepared on it. Destruction runs the other way, so
    // the statements go before their connection. A new order's position is the highest in the
    // table plus one, over all owners: 1 in an empty table, 8 after 7.
    explicit Impl(QueueOptions o)
        : options(std::move(o)),
          db(open_queue_database(options.path, options.vfs, options.busy_timeout_ms, &recovery)),
          owner(options.path + "-owners"),
          pid(static_cast<long>(::getpid())),
          insert(
              *db,
              "INSERT INTO orders (received_at, source, order_json, state, queue_position, owner_token, owner_pid, "
              "receipt_number, customer, phone, total) "
              "VALUES (?1, ?2, ?3, 'waiting', (SELECT COALESCE(MAX(queue_position), 0) + 1 FROM orders), ?4, ?5, ?6, "
              "?7, ?8, ?9) "
              "RETURNING id",
              "add an order"),
          take(*db,
               (std::string("UPDATE orders SET state = 'printing', attempts = attempts + 1 WHERE id = "
                            "(SELECT id FROM orders WHERE owner_token = ?1 AND state = 'waiting' "
                            "ORDER BY queue_position LIMIT 1) RETURNING ") +
                ORDER_COLUMNS)
                   .c_str(),
               "take the next order"),
          peek(*db,
               (std::string("SELECT ") + ORDER_COLUMNS +
                " FROM orders WHERE owner_token = ?1 AND state = 'waiting' ORDER BY queue_position LIMIT 1")
                   .c_str(),
               "look at the next order") {}

    // Runs `sql`, an UPDATE of the order ?1 held by this queue and printing,
    // with `bind` filling the other parameters; throws unless it changed it.
    template <typename Bind>
    void finish_attempt(std::int64_t id, const char* sql, std::string_view doing, Bind&& bind) {
        // Declared before the statement, so that the statement is gone when synchronous returns to
        // FULL.
        UnflushedCommits unflushed(*db);
        SqliteStatement statement(*db, sql, doing);
        // Parameters 1 and 2 are fixed here; `bind` fills from ?3 on.
        statement.bind(1, id).bind(2, std::string_view(owner.token()));
        bind(statement);
        statement.run();
        // No row changes when the id is unknown, another queue holds the order or it is not
        // printing. Marking an order printed twice therefore throws the second time: the first
        // call moved it out of 'printing'.
        if (db->changes() != 1)
            throw QueueError("cannot " + std::string(doing) + " in the order queue " + options.path + ": order " +
                             std::to_string(id) + " is not being printed by this program");
    }

    // A row of ORDER_COLUMNS; `running` remembers each holder's answer for
    // the rest of one call.
    QueuedOrder read_row(const SqliteStatement& row, std::map<std::string, bool>& running) const {
        // The column numbers follow the order of ORDER_COLUMNS; a change there must be matched
        // here.
        QueuedOrder order;
        order.id = row.integer(0);
        order.received_at = from_ms(row.integer(1));
        order.source = parse_name<OrderSource>(row.text(2), kSourceNames, options.path);
        order.order_json = row.text(3);
        if (auto number = row.optional_integer(4)) order.receipt_number = *number;
        order.state = parse_name<OrderState>(row.text(5), kStateNames, options.path);
        order.attempts = static_cast<int>(row.integer(6));
        order.last_failure = row.optional_text(7);
        if (auto printed = row.optional_integer(8)) order.printed_at = from_ms(*printed);
        const std::string token = row.text(9);
        if (token == owner.token()) {
            order.holder = OrderHolder::this_queue;
        } else {
            // Each foreign token is looked up once per call: twenty rows of one ended run cost one
            // check, and all twenty get the same answer even if a program ends during the listing.
            auto known = running.find(token);
            if (known == running.end()) known = running.emplace(token, owner.is_running(token)).first;
            order.holder = known->second ? OrderHolder::other_running : OrderHolder::earlier_run;
        }
        order.owner_pid = static_cast<long>(row.integer(10));
        order.customer = row.text(11);
        order.phone = row.text(12);
        order.total = row.text(13);
        return order;
    }

    // Expects the mutex to be held and does not take it, because adopt_earlier calls it with the
    // mutex locked already. Rows in 'printing' count too: their program ended in the middle of an
    // attempt. SQL cannot tell which owners still run, so those rows are dropped after reading.
    std::vector<QueuedOrder> earlier_unprinted() {
        SqliteStatement select(*db,
                               (std::string("SELECT ") + ORDER_COLUMNS +
                                " FROM orders WHERE state IN ('waiting', 'printing') AND owner_token != ?1 "
                                "ORDER BY queue_position")
                                   .c_str(),
                               "list the orders of earlier runs");
        select.bind(1, std::string_view(owner.token()));
        std::map<std::string, bool> running;
        std::vector<QueuedOrder> orders;
        while (select.step()) {
            QueuedOrder order = read_row(select, running);
            if (order.holder == OrderHolder::earlier_run) orders.push_back(std::move(order));
        }
        return orders;
    }

    int remove_expired() {
        // With 30 days kept, an order printed 31 days ago goes and one printed exactly at the
        // cutoff stays. Unprintable orders are aged by their receipt, while waiting and printing
        // ones are kept however old they are.
        const std::int64_t cutoff = to_ms(options.clock()) - options.keep_days * kMsPerDay;
        int removed = 0;
        {
            // The block ends both the statement and the relaxed flushing before the VACUUM below,
            // which SQLite refuses while another statement of the connection is in progress.
            UnflushedCommits unflushed(*db);  // a removal lost to a power cut is only done again
            SqliteStatement remove(*db,
                                   "DELETE FROM orders WHERE (state = 'printed' AND printed_at < ?1) "
                                   "OR (state = 'unprintable' AND received_at < ?1)",
                                   "remove old printed orders");
            remove.bind(1, cutoff).run();
            removed = db->changes();
        }
        // The file gives back what the removed rows took once much of it is
        // free: it would otherwise keep the size of its busiest days.
        const long long pages = std::stoll(db->query_text("PRAGMA page_count", "count the pages"));
        const long long free_pages = std::stoll(db->query_text("PRAGMA freelist_count", "count the free pages"));
        // Both limits must be passed: more than 256 free pages and more than a quarter of the
        // file. Of 1,000 pages, 257 free are enough (1,028 > 1,000); of 2,000 it takes 501. A
        // small file is thus not rewritten for a few pages.
        if (free_pages > 256 && free_pages * 4 > pages) {
            try {
                db->execute("VACUUM", "give free space back");
            } catch (const QueueError&) {
                // Another process is using the file: the next time, then.
            }
        }
        return removed;
    }

    std::mutex mutex;
    QueueOptions options;
    std::optional<std::string> recovery;  // the damaged database set aside at the open
    std::unique_ptr<SqliteDatabase> db;
    QueueOwner owner;
    long pid;
    // The statements of every order, prepared once.
    SqliteStatement insert;
    // Choosing the order and marking it are one UPDATE, so no order is seen as chosen but still
    // waiting. The row it returns is the changed one: `attempts` is already 1 at the first taking.
    SqliteStatement take;
    // Picks by the same condition and order as `take`, but changes nothing.
    SqliteStatement peek;
};

OrderQueue::OrderQueue(QueueOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // No lock is needed here: no other thread can have the object yet.
    impl_->remove_expired();
    impl_->owner.remove_ended_owners();
}

// Defined here because unique_ptr can delete an Impl only where the type is complete.
OrderQueue::~OrderQueue() = default;

const std::string& OrderQueue::path() const { return impl_->options.path; }

const std::optional<std::string>& OrderQueue::recovery() const { return impl_->recovery; }

std::int64_t OrderQueue::enqueue(std::string_view order_json, OrderSource source,
                                 std::optional<long long> receipt_number) {
    const NewOrder order{order_json, source, receipt_number};
    // A single order always yields exactly one id or an exception, so front() has an element.
    return enqueue_all(std::span(&order, 1)).front();
}

std::vector<std::int64_t> OrderQueue::enqueue_all(std::span<const NewOrder> orders) {
    std::vector<std::int64_t> ids;
    if (orders.empty()) return ids;
    // Read before the lock: other calls need not wait for the parsing.
    std::vector<OrderSummary> summaries;
    summaries.reserve(orders.size());
    for (const NewOrder& order : orders) summaries.push_back(summarize_order(order.order_json));
    std::lock_guard lock(impl_->mutex);
    SqliteStatement& insert = impl_->insert;
    // The one prepared statement serves every order, so each parameter must be set anew for each.
    auto add = [&](const NewOrder& order, const OrderSummary& summary) {
        insert.bind(1, to_ms(impl_->options.clock()))
            .bind(2, source_name(order.source))
            .bind_blob(3, order.order_json)
            .bind(4, std::string_view(impl_->owner.token()))
            .bind(5, static_cast<std::int64_t>(impl_->pid));
        if (order.receipt_number) {
            insert.bind(6, static_cast<std::int64_t>(*order.receipt_number));
        } else {
            // SQLite keeps bindings from one execution to the next; without this, an order with no
            // number would get that of the order inserted before it.
            insert.bind_null(6);
        }
        insert.bind(7, summary.customer).bind(8, summary.phone).bind(9, summary.total);
        insert.step();
        // The id comes from the RETURNING row and must be read before run() moves past it.
        ids.push_back(insert.integer(0));
        insert.run();  // to its end, where a lone insert commits
    };
    if (orders.size() == 1) {
        add(orders.front(), summaries.front());
        return ids;
    }
    // Many orders, one commit: one flush to the disk instead of one each.
    impl_->db->execute("BEGIN IMMEDIATE", "add orders");
    // All orders go in or none: if the third of three fails, the first two are rolled back and no
    // ids are returned, so the caller can hand over the whole batch again without duplicates.
    // BEGIN IMMEDIATE has taken the write lock, so no other process can slip an order in between
    // and the batch gets consecutive positions.
    try {
        for (std::size_t i = 0; i < orders.size(); ++i) add(orders[i], summaries[i]);
        impl_->db->execute("COMMIT", "add orders");
    } catch (...) {
        try {
            impl_->db->execute("ROLLBACK", "give up adding orders");
        } catch (const QueueError&) {
            // A failed COMMIT may have ended the transaction already.
        }
        // Passes on the error that stopped the batch, not one from the rollback.
        throw;
    }
    return ids;
}

std::optional<QueuedOrder> OrderQueue::take_next() {
    std::lock_guard lock(impl_->mutex);
    UnflushedCommits unflushed(*impl_->db);
    SqliteStatement& take = impl_->take;
    take.bind(1, std::string_view(impl_->owner.token()));
    // Declared after `unflushed` and so destroyed before it, on the early return and on an
    // exception as well.
    SqliteStatement::Finish finish(take);
    // Empty means that this queue holds no waiting order; those of ended programs do not show
    // until they are adopted.
    if (!take.step()) return std::nullopt;
    // Stays empty, since the row taken bears this queue's own token; read_row just needs the
    // argument.
    std::map<std::string, bool> running;
    QueuedOrder order = impl_->read_row(take, running);
    take.run();  // to its end, where the transaction commits
    return order;
}

// A preview, not a reservation: if position 9 is seen here and an order at position 4 is then
// adopted, take_next gives the one at 4.
std::optional<QueuedOrder> OrderQueue::peek_next() {
    std::lock_guard lock(impl_->mutex);
    SqliteStatement& peek = impl_->peek;
    peek.bind(1, std::string_view(impl_->owner.token()));
    SqliteStatement::Finish finish(peek);
    if (!peek.step()) return std::nullopt;
    std::map<std::string, bool> running;
    return impl_->read_row(peek, running);
}

// The order stays in 'printing'. Neither a failure, an adoption nor print_again clears the number,
// which is how a later attempt finds it again.
void OrderQueue::set_receipt_number(std::int64_t id, long long number) {
    std::lock_guard lock(impl_->mutex);
    impl_->finish_attempt(id,
                          "UPDATE orders SET receipt_number = ?3 "
                          "WHERE id = ?1 AND owner_token = ?2 AND state = 'printing'",
                          "record the receipt number",
                          [&](SqliteStatement& s) { s.bind(3, static_cast<std::int64_t>(number)); });
}

void OrderQueue::mark_printed(std::int64_t id) {
    std::lock_guard lock(impl_->mutex);
    impl_->finish_attempt(id,
                          "UPDATE orders SET state = 'printed', printed_at = ?3 "
                          "WHERE id = ?1 AND owner_token = ?2 AND state = 'printing'",
                          "mark an order printed",
                          [&](SqliteStatement& s) { s.bind(3, to_ms(impl_->options.clock())); });
}

// The position is left alone, so the order returns to its old place: one that failed at position 5
// is taken again before the one at 6.
void OrderQueue::record_failure(std::int64_t id, std::string_view cause) {
    std::lock_guard lock(impl_->mutex);
    impl_->finish_attempt(id,
                          "UPDATE orders SET state = 'waiting', last_failure = ?3 "
                          "WHERE id = ?1 AND owner_token = ?2 AND state = 'printing'",
                          "record a failed attempt", [&](SqliteStatement& s) { s.bind(3, cause); });
}

// Takes the order out of line for good as far as take_next and adopt_earlier go; only print_again
// makes it waiting again.
void OrderQueue::mark_unprintable(std::int64_t id, std::string_view cause) {
    std::lock_guard lock(impl_->mutex);
    impl_->finish_attempt(id,
                          "UPDATE orders SET state = 'unprintable', last_failure = ?3 "
                          "WHERE id = ?1 AND owner_token = ?2 AND state = 'printing'",
                          "mark an order unprintable", [&](SqliteStatement& s) { s.bind(3, cause); });
}

std::vector<QueuedOrder> OrderQueue::earlier_unprinted() {
    std::lock_guard lock(impl_->mutex);
    return impl_->earlier_unprinted();
}

int OrderQueue::adopt_earlier() {
    std::lock_guard lock(impl_->mutex);
    Impl& q = *impl_;
    // Listed and taken over in one transaction: another process starting
    // at the same time cannot adopt the same orders.
    SqliteTransaction transaction(*q.db, "adopt the orders of earlier runs");
    SqliteStatement adopt(*q.db,
                          "UPDATE orders SET state = 'waiting', owner_token = ?2, owner_pid = ?3 "
                          "WHERE id = ?1 AND state IN ('waiting', 'printing')",
                          "adopt the orders of earlier runs");
    int adopted = 0;
    // The list is complete before the first update, so changing the owner of rows cannot disturb
    // the query that finds them.
    for (const QueuedOrder& order : q.earlier_unprinted()) {
        // Position and receipt number are kept: an adopted order at position 3 prints before this
        // queue's own at 7.
        adopt.bind(1, order.id).bind(2, std::string_view(q.owner.token())).bind(3, std::int64_t{q.pid}).run();
        adopted += q.db->changes();
    }
    transaction.commit();
    // Comes after the commit, when the adopted rows no longer carry the tokens of ended owners.
    q.owner.remove_ended_owners();
    return adopted;
}

void OrderQueue::print_again(std::int64_t id) {
    std::lock_guard lock(impl_->mutex);
    Impl& q = *impl_;
    SqliteTransaction transaction(*q.db, "queue an order again");
    SqliteStatement select(*q.db, (std::string("SELECT ") + ORDER_COLUMNS + " FROM orders WHERE id = ?1").c_str(),
                           "queue an order again");
    select.bind(1, id);
    if (!select.step())
        throw QueueError("cannot queue order " + std::to_string(id) + " again in the order queue " + q.options.path +
                         ": there is no such order");
    std::map<std::string, bool> running;
    const QueuedOrder order = q.read_row(select, running);
    // Runs the query to its end, so that no read is open when the row is updated and the
    // transaction commits.
    select.run();
    const bool held = order.state == OrderState::waiting || order.state == OrderState::printing;
    // Already in this queue's line, so asking twice neither prints it twice nor moves it back.
    if (held && order.holder == OrderHolder::this_queue) return;
    if (held && order.holder == OrderHolder::other_running)
        throw QueueError("cannot queue order " + std::to_string(id) + " again in the order queue " + q.options.path +
                         ": another running program (process " + std::to_string(order.owner_pid) + ") holds it");
    // Reached by printed and unprintable orders, whoever held them, and by unfinished ones of
    // ended runs. The order goes to the end of the line: with 12 the highest position it gets 13.
    // MAX needs no fallback for an empty table, as this row exists. Receipt number and attempt
    // count stay as they were.
    SqliteStatement requeue(*q.db,
                            "UPDATE orders SET state = 'waiting', owner_token = ?2, owner_pid = ?3, "
                            "queue_position = (SELECT MAX(queue_position) + 1 FROM orders) WHERE id = ?1",
                            "queue an order again");
    requeue.bind(1, id).bind(2, std::string_view(q.owner.token())).bind(3, std::int64_t{q.pid}).run();
    transaction.commit();
}

// Covers the orders of all programs. Unfinished ones are listed whatever their age, and the id
// settles the order of those received in the same millisecond.
std::vector<QueuedOrder> OrderQueue::recent(int days) {
    std::lock_guard lock(impl_->mutex);
    Impl& q = *impl_;
    SqliteStatement select(*q.db,
                           (std::string("SELECT ") + ORDER_COLUMNS +
                            " FROM orders WHERE received_at >= ?1 OR state IN ('waiting', 'printing') "
                            "ORDER BY received_at DESC, id DESC")
                               .c_str(),
                           "list the recent orders");
    // Counts back full 24-hour spans, not calendar days: with `days` 1 at 15:00, the list starts
    // at 15:00 yesterday.
    select.bind(1, to_ms(q.options.clock()) - days * kMsPerDay);
    std::map<std::string, bool> running;
    std::vector<QueuedOrder> orders;
    while (select.step()) orders.push_back(q.read_row(select, running));
    return orders;
}

std::optional<QueuedOrder> OrderQueue::order(std::int64_t id) {
    std::lock_guard lock(impl_->mutex);
    Impl& q = *impl_;
    SqliteStatement select(*q.db, (std::string("SELECT ") + ORDER_COLUMNS + " FROM orders WHERE id = ?1").c_str(),
                           "read an order");
    select.bind(1, id);
    SqliteStatement::Finish finish(select);
    if (!select.step()) return std::nullopt;
    std::map<std::string, bool> running;
    QueuedOrder order = q.read_row(select, running);
    select.run();
    return order;
}

QueueCounts OrderQueue::counts() {
    std::lock_guard lock(impl_->mutex);
    Impl& q = *impl_;
    // Both counts come from one statement and so from one state of the table. Printed orders are
    // counted for every program, unfinished ones for this queue alone. A printed order queued
    // again drops out of the first count until it has printed once more.
    SqliteStatement count(*q.db,
                          "SELECT (SELECT COUNT(*) FROM orders WHERE state = 'printed' AND printed_at >= ?1), "
                          "(SELECT COUNT(*) FROM orders WHERE owner_token = ?2 AND state IN ('waiting', 'printing'))",
                          "count the orders");
    count.bind(1, to_ms(start_of_local_day(q.options.clock()))).bind(2, std::string_view(q.owner.token()));
    // A SELECT of two counts gives one row even for an empty table, so the result needs no check.
    count.step();
    QueueCounts counts{static_cast<int>(count.integer(0)), static_cast<int>(count.integer(1))};
    count.run();
    return counts;
}

// Takes the lock for the shared implementation, which the constructor calls without it. A VACUUM
// also runs under this lock, so other calls on this queue wait until it is done.
int OrderQueue::remove_expired() {
    std::lock_guard lock(impl_->mutex);
    return impl_->remove_expired();
}

}  // namespace tallyslip
