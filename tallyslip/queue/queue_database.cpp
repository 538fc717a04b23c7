#include "tallyslip/queue/queue_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <filesystem>
#include <system_error>

#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

namespace {

constexpr int kSchemaVersion = 1;

// Times are milliseconds since the Unix epoch. order_json is a BLOB so the
// order's bytes come back exactly as they came, whatever they are.
// queue_position is the place in line: arrival order, and the back of the
// line for a reprint. owner_token names the holder's lock file
// (QueueOwner).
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
  owner_pid      INTEGER NOT NULL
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

void create_or_check_tables(SqliteDatabase& db) {
    SqliteTransaction transaction(db, "create the tables");
    const int version = std::stoi(db.query_text("PRAGMA user_version", "read the schema version"));
    if (version > kSchemaVersion)
        throw QueueError("the order queue " + db.path() + " was written by a newer version of this program (schema " +
                         std::to_string(version) + ", this one knows " + std::to_string(kSchemaVersion) + ")");
    if (version == kSchemaVersion) return;
    db.execute(kSchema, "create the tables");
    db.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion), "create the tables");
    transaction.commit();
}

}  // namespace

const char* const ORDER_COLUMNS =
    "id, received_at, source, order_json, receipt_number, state, attempts, last_failure, printed_at, "
    "owner_token, owner_pid";

namespace {

std::unique_ptr<SqliteDatabase> open_checked(const std::string& path, int busy_timeout_ms) {
    create_private_file(path);
    auto db = std::make_unique<SqliteDatabase>(path);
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
    if (check != "ok")
        throw QueueDamagedError("cannot check the database in the order queue " + path + ": " + check);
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

// The rows of the damaged database at `damaged` that can still be read, into
// `fresh`; how many. Nothing when none can.
int carry_over(const std::string& damaged, SqliteDatabase& fresh) {
    try {
        std::string quoted;
        for (char c : damaged) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        fresh.execute("ATTACH DATABASE '" + quoted + "' AS damaged", "read the damaged order queue");
        int carried = 0;
        try {
            fresh.execute("INSERT OR IGNORE INTO orders SELECT * FROM damaged.orders",
                          "carry the damaged order queue's orders over");
            carried = fresh.changes();
        } catch (const QueueError&) {
        }
        fresh.execute("DETACH DATABASE damaged", "let the damaged order queue go");
        return carried;
    } catch (const QueueError&) {
        return 0;
    }
}

}  // namespace

std::unique_ptr<SqliteDatabase> open_queue_database(const std::string& path, int busy_timeout_ms,
                                                    std::optional<std::string>* recovery) {
    try {
        make_private_folders(std::filesystem::path(path).parent_path().string());
    } catch (const std::system_error& e) {
        throw QueueError("cannot create the folder of the order queue " + path + ": " + e.what());
    }
    try {
        return open_checked(path, busy_timeout_ms);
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
        auto db = open_checked(path, busy_timeout_ms);
        const int carried = carry_over(aside, *db);
        if (recovery) {
            *recovery = "The order queue " + path + " could not be read (" + e.what() + "). It is kept as " + aside +
                        ", and a new one was started" +
                        (carried > 0 ? " with the " + std::to_string(carried) + " orders that could still be read."
                                     : ".");
        }
        return db;
    }
}

}  // namespace tallyslip
