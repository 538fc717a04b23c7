#include "tallyslip/queue/queue_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "tallyslip/queue/order_summary.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

namespace {

// 1: the first; 2: customer, phone and total.
constexpr int kSchemaVersion = 2;

// Times are milliseconds since the Unix epoch. order_json is a BLOB so the
// order's bytes come back exactly as they came, whatever they are.
// queue_position is the place in line: arrival order, and the back of the
// line for a reprint. owner_token names the holder's lock file
// (QueueOwner). customer, phone and total are the order's own
// (summarize_order), read from order_json once as the row is written, so
// that listing thousands of orders parses none; they come last, where the
// migration from schema 1 adds them.
const char* const kSchema = R"sql(
CREATE TABLE orders (
  id             INTEGER PRIMARY KEY,
  received_at    INTEGER NOT NULL,
  source         TEXT    NOT NULL CHECK (source IN ('live', 'file')),
  order_json     BLOB    NOT NULL,
  receipt_number INTEGER,
  state          TEXT    NOT NULL CHECK (state IN ('waiting', 'printing', 'printed', 'unprintable')),
  attempts       INTEGER NOT NULL DEFAULT 0,
  last_failure   TEXT,
  printed_at     INTEGER,
  queue_position INTEGER NOT NULL UNIQUE,
  owner_token    TEXT    NOT NULL,
  owner_pid      INTEGER NOT NULL,
  customer       TEXT    NOT NULL DEFAULT '',
  phone          TEXT    NOT NULL DEFAULT '',
  total          TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX orders_by_holder ON orders (owner_token, state, queue_position);
CREATE INDEX orders_by_received ON orders (received_at);
CREATE INDEX orders_by_printed ON orders (state, printed_at);
)sql";

// SQLite makes a new database file with mode 0644 and gives its journal
// files the mode of the database: made here first, all of them stay
// owner-only.
void create_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw QueueError("cannot create the order queue " + path + ": " + std::strerror(errno));
    ::close(fd);
}

// Schema 1 to 2: the new columns, filled from each row's order_json, a
// batch of rows at a time so that a large queue is never all in memory.
void add_order_summaries(SqliteDatabase& db) {
    constexpr const char* doing = "add the customer, phone and total to the orders";
    db.execute(
        "ALTER TABLE orders ADD COLUMN customer TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE orders ADD COLUMN phone TEXT NOT NULL DEFAULT '';"
        "ALTER TABLE orders ADD COLUMN total TEXT NOT NULL DEFAULT '';",
        doing);
    SqliteStatement next(db, "SELECT id, order_json FROM orders WHERE id > ?1 ORDER BY id LIMIT 256", doing);
    SqliteStatement fill(db, "UPDATE orders SET customer = ?2, phone = ?3, total = ?4 WHERE id = ?1", doing);
    std::vector<std::pair<std::int64_t, OrderSummary>> batch;
    for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
        batch.clear();
        next.bind(1, after);
        while (next.step()) batch.emplace_back(next.integer(0), summarize_order(next.text(1)));
        if (batch.empty()) return;
        for (const auto& [id, summary] : batch)
            fill.bind(1, id).bind(2, summary.customer).bind(3, summary.phone).bind(4, summary.total).run();
        after = batch.back().first;
    }
}

void create_or_check_tables(SqliteDatabase& db) {
    SqliteTransaction transaction(db, "create the tables");
    const int version = std::stoi(db.query_text("PRAGMA user_version", "read the schema version"));
    if (version > kSchemaVersion)
        throw QueueError("the order queue " + db.path() + " was written by a newer version of this program (schema " +
                         std::to_string(version) + ", this one knows " + std::to_string(kSchemaVersion) + ")");
    if (version == kSchemaVersion) return;
    if (version == 0) {
        db.execute(kSchema, "create the tables");
    } else {
        add_order_summaries(db);
    }
    db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion), "create the tables");
    transaction.commit();
}

}  // namespace

const char* const ORDER_COLUMNS =
    "id, received_at, source, order_json, receipt_number, state, attempts, last_failure, printed_at, "
    "owner_token, owner_pid, customer, phone, total";

namespace {

std::unique_ptr<SqliteDatabase> open_checked(const std::string& path, const std::string& vfs, int busy_timeout_ms) {
    create_private_file(path);
    auto db = std::make_unique<SqliteDatabase>(path, vfs);
    db->set_busy_timeout(busy_timeout_ms);
    // WAL lets readers go on while another process writes; FULL flushes the
    // journal to disk at every commit, so a committed order survives a
    // power cut.
    const std::string journal = db->query_text("PRAGMA journal_mode = WAL", "turn on the write-ahead journal");
    if (journal != "wal")
        throw QueueError("cannot turn on the write-ahead journal in the order queue " + path +
                         ": SQLite keeps the journal mode \"" + journal + "\"");
    db->execute("PRAGMA synchronous = FULL", "turn on flushing at every commit");
    create_or_check_tables(*db);
    // Damage anywhere in the file would otherwise show only when a later
    // write meets it, with a live order in hand.
    const std::string check = db->query_text("PRAGMA quick_check", "check the database");
    if (check != "ok") throw QueueDamagedError("cannot check the database in the order queue " + path + ": " + check);
    return db;
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// Every column of an order row in schema 1, to copy one as it is; the
// columns of schema 2 are made again from order_json, whichever schema the
// damaged file has.
const char* const kAllColumns =
    "id, received_at, source, order_json, receipt_number, state, attempts, last_failure, printed_at, "
    "queue_position, owner_token, owner_pid";
constexpr int kColumnCount = 12;
constexpr int kJsonColumn = 3;

using StoredRow = std::vector<SqliteValue>;

// The first column of the one row of `sql`; nothing when it is NULL or
// cannot be read.
std::optional<std::int64_t> read_number(SqliteDatabase& db, const std::string& sql) {
    try {
        SqliteStatement statement(db, sql.c_str(), "read the damaged order queue");
        SqliteStatement::Finish finish(statement);
        if (!statement.step()) return std::nullopt;
        return statement.optional_integer(0);
    } catch (const QueueError&) {
        return std::nullopt;
    }
}

// The lowest and highest id in the damaged table. When the table's first or
// last page is the damaged one, its indexes still know the ids: each holds
// every row's id.
std::optional<std::pair<std::int64_t, std::int64_t>> damaged_ids(SqliteDatabase& db) {
    std::optional<std::int64_t> first = read_number(db, "SELECT min(id) FROM damaged.orders");
    std::optional<std::int64_t> last = read_number(db, "SELECT max(id) FROM damaged.orders");
    if (!first || !last) {
        std::vector<std::string> indexes;
        try {
            SqliteStatement names(db,
                                  "SELECT name FROM damaged.sqlite_schema "
                                  "WHERE type = 'index' AND tbl_name = 'orders'",
                                  "read the damaged order queue");
            while (names.step()) indexes.push_back(names.text(0));
        } catch (const QueueError&) {
        }
        for (const std::string& index : indexes) {
            std::string quoted;
            for (char c : index) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            const std::string scan = "FROM damaged.orders INDEXED BY \"" + quoted + "\"";
            const std::optional<std::int64_t> low = read_number(db, "SELECT min(id) " + scan);
            const std::optional<std::int64_t> high = read_number(db, "SELECT max(id) " + scan);
            if (low && (!first || *low < *first)) first = low;
            if (high && (!last || *high > *last)) last = high;
        }
    }
    if (!first || !last) return std::nullopt;
    return std::pair(*first, *last);
}

// Writes `rows` into the new database in one commit; how many were added.
int write_rows(SqliteDatabase& fresh, const std::vector<StoredRow>& rows) {
    SqliteTransaction transaction(fresh, "carry the damaged order queue's orders over");
    SqliteStatement insert(fresh,
                           (std::string("INSERT OR IGNORE INTO orders (") + kAllColumns +
                            ", customer, phone, total"
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)")
                               .c_str(),
                           "carry the damaged order queue's orders over");
    int added = 0;
    for (const StoredRow& row : rows) {
        for (int column = 0; column < kColumnCount; ++column) insert.bind(column + 1, row[column]);
        const OrderSummary summary = summarize_order(row[kJsonColumn].bytes());
        insert.bind(13, summary.customer).bind(14, summary.phone).bind(15, summary.total);
        insert.run();
        added += fresh.changes();  // a row that breaks the table's rules is left out
    }
    transaction.commit();
    return added;
}

// Copies the readable rows with ids from `first` to `last` of the attached
// damaged database into `fresh`; how many. A damaged page fails every
// statement that reads it, however few of the rows it wants are on it: the
// rows are read a range of ids at a time, and a range that fails once more
// id by id, so that only the rows on damaged pages stay behind. They are
// read apart from the writes, whose transaction a read error would end. A
// failure to write stops the copy, and `write_failure` says why.
int copy_rows(SqliteDatabase& fresh, std::int64_t first, std::int64_t last, std::optional<std::string>& write_failure) {
    constexpr std::uint64_t kIdsAtOnce = 256;
    constexpr std::size_t kBytesAtOnce = 8 << 20;  // held in memory between commits
    const std::string select = std::string("SELECT ") + kAllColumns + " FROM damaged.orders WHERE ";
    SqliteStatement range(fresh, (select + "id BETWEEN ?1 AND ?2").c_str(), "read the damaged order queue");
    // One seek to the row's own page: a range would step on to the next.
    SqliteStatement one(fresh, (select + "id = ?1").c_str(), "read the damaged order queue");
    std::vector<StoredRow> rows;
    std::size_t bytes = 0;
    // Adds the rows `read` gives; false, adding none, when it fails.
    const auto take = [&](SqliteStatement& read) {
        const std::size_t had = rows.size(), had_bytes = bytes;
        try {
            while (read.step()) {
                StoredRow& row = rows.emplace_back();
                for (int column = 0; column < kColumnCount; ++column) {
                    row.push_back(read.value(column));
                    bytes += row.back().size();
                }
            }
            return true;
        } catch (const QueueError&) {
            rows.resize(had);
            bytes = had_bytes;
            return false;
        }
    };
    int carried = 0;
    for (std::int64_t low = first;;) {
        const bool at_end = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(low) < kIdsAtOnce;
        const std::int64_t high = at_end ? last : low + static_cast<std::int64_t>(kIdsAtOnce) - 1;
        range.bind(1, low).bind(2, high);
        if (!take(range)) {
            for (std::int64_t id = low;; ++id) {
                one.bind(1, id);
                take(one);
                if (id == high) break;
            }
        }
        if (bytes >= kBytesAtOnce || at_end) {
            try {
                carried += write_rows(fresh, rows);
            } catch (const QueueError& e) {
                write_failure = e.what();
                return carried;
            }
            rows.clear();
            bytes = 0;
        }
        if (at_end) return carried;
        low = high + 1;
    }
}

// The rows of the damaged database at `damaged` that can still be read, into
// `fresh`; how many. Nothing when none can.
int carry_over(const std::string& damaged, SqliteDatabase& fresh, std::optional<std::string>& write_failure) {
    try {
        std::string quoted;
        for (char c : damaged) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        fresh.execute("ATTACH DATABASE '" + quoted + "' AS damaged", "read the damaged order queue");
    } catch (const QueueError&) {
        return 0;
    }
    int carried = 0;
    try {
        if (const auto ids = damaged_ids(fresh)) carried = copy_rows(fresh, ids->first, ids->second, write_failure);
    } catch (const QueueError&) {
        // The table has not the columns of an order: nothing to carry.
    }
    try {
        fresh.execute("DETACH DATABASE damaged", "let the damaged order queue go");
    } catch (const QueueError&) {
        // The damaged file only stays open until the queue closes.
    }
    return carried;
}

}  // namespace

std::unique_ptr<SqliteDatabase> open_queue_database(const std::string& path, const std::string& vfs,
                                                    int busy_timeout_ms, std::optional<std::string>* recovery) {
    try {
        make_private_folders(std::filesystem::path(path).parent_path().string());
    } catch (const std::system_error& e) {
        throw QueueError("cannot create the folder of the order queue " + path + ": " + e.what());
    }
    try {
        return open_checked(path, vfs, busy_timeout_ms);
    } catch (const QueueDamagedError& e) {
        // A database that cannot be read would keep every order from being
        // kept: it is set aside as it is, for whoever wants to look into it,
        // and a new one takes its place.
        const std::string aside = path + ".damaged-" + local_timestamp();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string from = path + suffix, to = aside + suffix;
            if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
                throw QueueError(std::string(e.what()) + "; and it cannot be set aside as " + to + ": " +
                                 std::strerror(errno));
        }
        auto db = open_checked(path, vfs, busy_timeout_ms);
        std::optional<std::string> write_failure;
        const int carried = carry_over(aside, *db, write_failure);
        if (recovery) {
            *recovery =
                "The order queue " + path + " could not be read (" + e.what() + "). It is kept as " + aside +
                ", and a new one was started" +
                (carried > 0 ? " with the " + std::to_string(carried) + " orders that could still be read" : "") +
                (write_failure ? " (the rest could not be written: " + *write_failure + ")." : ".");
        }
        return db;
    }
}

}  // namespace tallyslip
