#pragma once

// A thin owner of one SQLite connection and its prepared statements, for the
// order queue. Every failure is a QueueError naming the database file and
// SQLite's own words, so callers never look at result codes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tallyslip/queue/queue_error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace tallyslip {

class SqliteStatement;

// A column's value as SQLite holds it, its type and bytes, kept apart from
// the row it came from.
class SqliteValue {
public:
    std::size_t size() const;   // of its text or bytes
    std::string bytes() const;  // its text or bytes; empty for NULL

private:
    friend class SqliteStatement;
    struct Free {
        void operator()(sqlite3_value* value) const;
    };
    std::unique_ptr<sqlite3_value, Free> value_;
};

class SqliteDatabase {
public:
    // Opens (creating when missing) the database file at `path`, through
    // the SQLite VFS named `vfs` (empty: the default one).
    explicit SqliteDatabase(std::string path, const std::string& vfs = {});
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs statements that return nothing the caller needs.
    void execute(const std::string& sql, std::string_view doing);
    // The first column of the first row of a one-row statement such as a PRAGMA.
    std::string query_text(const std::string& sql, std::string_view doing);
    void set_busy_timeout(int milliseconds);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }
    // "cannot <doing> in the order queue <path>: <SQLite's message>"; a
    // QueueDamagedError when SQLite finds the file damaged (as step() too).
    [[noreturn]] void fail(std::string_view doing) const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

// One prepared statement, reset after each use. Columns and parameters are
// 0-based and 1-based as in SQLite.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& db, const char* sql, std::string_view doing);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::string_view text);
    // Stored as a BLOB: any bytes come back exactly, NULs and invalid UTF-8 included.
    SqliteStatement& bind_blob(int index, std::string_view bytes);
    SqliteStatement& bind_null(int index);
    SqliteStatement& bind(int index, const SqliteValue& value);

    // Advances to the next row; false when there is none (the statement is
    // then reset for its next use).
    bool step();
    // Runs the statement to its end and resets it.
    void run();

    // Ends a statement left between rows when the caller leaves by an
    // exception, so that no transaction stays open behind it. A statement
    // already run to its end is left alone.
    class Finish {
    public:
        explicit Finish(SqliteStatement& statement) : statement_(statement) {}
        ~Finish() noexcept;
        Finish(const Finish&) = delete;
        Finish& operator=(const Finish&) = delete;

    private:
        SqliteStatement& statement_;
    };

    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    std::optional<std::string> optional_text(int column) const;
    SqliteValue value(int column) const;

private:
    void reset() noexcept;

    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string doing_;
    bool between_rows_ = false;
};

// BEGIN IMMEDIATE ... COMMIT: the write lock is taken at the start, so a
// writer waits for another process's transaction (the busy timeout) instead
// of failing when it upgrades from reading. Rolled back unless committed.
class SqliteTransaction {
public:
    SqliteTransaction(SqliteDatabase& db, std::string_view doing);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

private:
    SqliteDatabase& db_;
    std::string doing_;
    bool open_ = true;
};

}  // namespace tallyslip
