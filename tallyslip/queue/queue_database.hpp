#pragma once

// The order queue's database file, made ready for use: its folders and file
// owner-only, the write-ahead journal with a flush to disk at every commit,
// a wait for other processes' transactions, and the current tables.

#include <memory>
#include <optional>
#include <string>

#include "tallyslip/queue/queue_settings.hpp"
#include "tallyslip/queue/sqlite_db.hpp"

namespace tallyslip {

// The columns of an order row in the order QueuedOrder lists them, for
// SELECT and RETURNING.
extern const char* const ORDER_COLUMNS;

// Throws QueueError naming the path and the cause.
// A file that is no database, or a damaged one, is set aside as
// `path`.damaged-<local time> and a new database started, with the rows of
// the old one that can still be read; `recovery` then says so, for the
// operator. `vfs` names the SQLite VFS to reach the file through (empty:
// the default).
std::unique_ptr<SqliteDatabase> open_queue_database(const std::string& path, const std::string& vfs = {},
                                                    int busy_timeout_ms = QUEUE_BUSY_TIMEOUT_MS,
                                                    std::optional<std::string>* recovery = nullptr);

}  // namespace tallyslip
