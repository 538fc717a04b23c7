#pragma once

#include <stdexcept>

namespace tallyslip {

// Any failure of the order queue: its files, its database, its rows. The
// message names the database file and the cause.
class QueueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The database file is not a database, or a damaged one.
class QueueDamagedError : public QueueError {
public:
    using QueueError::QueueError;
};

}  // namespace tallyslip
