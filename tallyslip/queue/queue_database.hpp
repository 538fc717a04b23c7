#pragma once

// The order queue's database file, made ready for use: its folders and file
// owner-only, the write-ahead journal with a flush to disk at every commit,
// a wait for other processes' transactions, and the current tables.

#include <memory>
#include <string>

#include "tallyslip/queue/queue_settings.hpp"
#include "tallyslip/queue/sqlite_db.hpp"

namespace tallyslip {

// The columns of an order row in the order QueuedOrder lists them, for
// SELECT and RETURNING.
extern const char* const ORDER_COLUMNS;


// Throws QueueError naming the path and the cause.
std::unique_ptr<SqliteDatabase> open_queue_database(const std::string& path,
                                                    int busy_timeout_ms = QUEUE_BUSY_TIMEOUT_MS);

}  // namespace tallyslip
