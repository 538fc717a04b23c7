#include "tallyslip/queue/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace tallyslip {

namespace {

// "cannot <doing> in the order queue <path>: <cause>", as QueueDamagedError
// when SQLite's result `code` says the file is damaged.
[[noreturn]] void throw_failure(int code, std::string_view doing, const std::string& path, const std::string& cause) {
    const std::string message = "cannot " + std::string(doing) + " in the order queue " + path + ": " + cause;
    if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT) throw QueueDamagedError(message);
    throw QueueError(message);
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::string path, const std::string& vfs) : path_(std::move(path)) {
    // NOMUTEX: the order queue serialises its own calls, and a second lock
    // inside SQLite would only cost time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags, vfs.empty() ? nullptr : vfs.c_str()) != SQLITE_OK) {
        // A handle comes back even on failure, carrying the message.
        const std::string cause = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError("cannot open the order queue " + path_ + ": " + cause);
    }
    // SQLite opens a file it may not write for reading only, and would say
    // so only at the first write, with an order in hand.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError("cannot open the order queue " + path_ + " for writing: the file or its folder is read-only");
    }
    sqlite3_extended_result_codes(db_, 1);
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

void SqliteDatabase::fail(std::string_view doing) const {
    throw_failure(sqlite3_errcode(db_), doing, path_, sqlite3_errmsg(db_));
}

void SqliteDatabase::execute(const std::string& sql, std::string_view doing) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(doing);
}

std::string SqliteDatabase::query_text(const std::string& sql, std::string_view doing) {
    SqliteStatement statement(*this, sql.c_str(), doing);
    if (!statement.step()) fail(doing);
    std::string value = statement.text(0);
    while (statement.step()) {
    }
    return value;
}

void SqliteDatabase::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

int SqliteDatabase::changes() const { return sqlite3_changes(db_); }

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql, std::string_view doing) : db_(db), doing_(doing) {
    if (sqlite3_prepare_v3(db_.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
        db_.fail(doing_);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail(doing_);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        db_.fail(doing_);
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
    // An empty view may carry a null pointer, which SQLite would store as NULL.
    static const char nothing = 0;
    const char* data = bytes.empty() ? &nothing : bytes.data();
    if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) db_.fail(doing_);
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.fail(doing_);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const SqliteValue& value) {
    if (sqlite3_bind_value(stmt_, index, value.value_.get()) != SQLITE_OK) db_.fail(doing_);
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    between_rows_ = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        reset();
        return false;
    }
    // The message belongs to the failed step; read it before the reset.
    const std::string cause = sqlite3_errmsg(db_.handle());
    reset();
    throw_failure(rc, doing_, db_.path(), cause);
}

void SqliteStatement::run() {
    while (step()) {
    }
}

SqliteStatement::Finish::~Finish() noexcept {
    if (statement_.between_rows_) statement_.reset();
}

bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::text(int column) const {
    // The pointer first, then the size, as SQLite asks: the size is of the
    // value in the form the pointer call left it.
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::int64_t> SqliteStatement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

std::optional<std::string> SqliteStatement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

SqliteValue SqliteStatement::value(int column) const {
    SqliteValue copy;
    copy.value_.reset(sqlite3_value_dup(sqlite3_column_value(stmt_, column)));
    if (!copy.value_) throw QueueError("cannot " + doing_ + " in the order queue " + db_.path() + ": out of memory");
    return copy;
}

void SqliteValue::Free::operator()(sqlite3_value* value) const { sqlite3_value_free(value); }

std::size_t SqliteValue::size() const { return static_cast<std::size_t>(sqlite3_value_bytes(value_.get())); }

std::string SqliteValue::bytes() const {
    // The pointer first, then the size, as for a column.
    const void* data = sqlite3_value_blob(value_.get());
    const int size = sqlite3_value_bytes(value_.get());
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

void SqliteStatement::reset() noexcept {
    between_rows_ = false;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, std::string_view doing) : db_(db), doing_(doing) {
    db_.execute("BEGIN IMMEDIATE", doing_);
}

SqliteTransaction::~SqliteTransaction() {
    if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
    db_.execute("COMMIT", doing_);
    open_ = false;
}

}  // namespace tallyslip
