#pragma once

// One receipt at a time on one printer, across the processes of this
// machine. Most network receipt printers serve one connection at a time: a
// second sender waits in the printer's queue, sees no progress and gives
// up, and a receipt is lost. So every connection to a printer is made only
// while holding that printer's lock, an advisory lock on an owner-only file
// named for the printer under $XDG_RUNTIME_DIR/tallyslip, or under
// <user state folder>/locks (~/.local/state/tallyslip/locks) where
// XDG_RUNTIME_DIR is unset.
//
// Waiting goes through a turnstile (a second lock file) so that the lock
// passes from process to process: one that lets the printer go and at once
// wants it back for its next receipt queues behind whoever was waiting,
// instead of winning the race every time and keeping two print runs from
// taking turns.

#include <chrono>
#include <string>

namespace tallyslip {

// The longest a receipt waits for another print to let the printer go.
inline constexpr std::chrono::milliseconds PRINTER_LOCK_WAIT{120000};

class PrinterLock {
public:
    // Waits until this process holds the printer named `key` (an address
    // such as "127.0.0.1:9100", or "usb-1fc9-2016"); `printer` names it in
    // messages ("the printer at 127.0.0.1:9100"). Throws PrinterError "<printer>
    // is busy with another print" after the wait bound, and when
    // stop_waiting_for_printers() was called; std::system_error when the
    // lock's folder or file cannot be made.
    PrinterLock(const std::string& key, const std::string& printer);
    ~PrinterLock();
    PrinterLock(const PrinterLock&) = delete;
    PrinterLock& operator=(const PrinterLock&) = delete;

    // The lock file, for tests and messages.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The folder of the lock files, made owner-only when missing. Throws
// std::system_error when it cannot be made, or when it belongs to another
// user or others may write into it.
std::string printer_lock_folder();

// For a program on its way out: every wait for a printer, now and later,
// ends at once with the busy failure. Safe from any thread.
void stop_waiting_for_printers() noexcept;

namespace test_hooks {
// Tests shorten the wait bound; zero or less puts the default back.
void set_printer_lock_wait(std::chrono::milliseconds wait);
// Undoes stop_waiting_for_printers.
void reset_printer_lock_stop();
// Tests run the wait on a clock of their own, so that the full bound passes
// in a moment; nullptr puts the steady clock back.
using PrinterLockClock = std::chrono::steady_clock::time_point (*)();
void set_printer_lock_clock(PrinterLockClock clock);
}  // namespace test_hooks

}  // namespace tallyslip
