#pragma once

// Which process holds a row of the order queue, and whether it still runs.
// Each open queue is an owner with a random token and a lock file
// "<token>.lock" in a folder beside the database, on which it holds an
// advisory lock (flock) for as long as it is open. The kernel drops that
// lock when the process ends in any way, SIGKILL included, and the lock
// knows nothing of process ids, so a reused pid never passes for a live owner.

#include <string>

namespace tallyslip {

class QueueOwner {
public:
    // Makes `folder` (owner-only) when missing, then a fresh token whose
    // lock file is locked before anyone can find it. Throws QueueError.
    explicit QueueOwner(std::string folder);
    // Removes the lock file and releases the lock: rows still held by this
    // owner then belong to an earlier run.
    ~QueueOwner();
    QueueOwner(const QueueOwner&) = delete;
    QueueOwner& operator=(const QueueOwner&) = delete;

    const std::string& token() const { return token_; }

    // Whether the owner with `token` is running now: its lock file exists and
    // is locked. This owner counts as running. Never throws: an owner whose
    // file cannot be looked at counts as running, so its rows are left alone.
    bool is_running(const std::string& token) const;

    // Removes the lock files of owners that have ended, so the folder does
    // not fill with the files of processes killed long ago.
    void remove_ended_owners() const noexcept;

private:
    std::string lock_path(const std::string& token) const;

    std::string folder_;
    std::string token_;
    int fd_ = -1;
};

}  // namespace tallyslip
