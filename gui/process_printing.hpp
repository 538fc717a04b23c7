#pragma once

// The desktop program's printing worker and the order queue behind it: one
// for the whole process, made at the first print. Everything the program
// prints goes through it, one receipt at a time in the order asked: live
// orders, each committed to the queue before anything else is done with it,
// the receipts of a Print run and reprints from the Orders window.
//
// Both are deliberately never destroyed: at the program's end the worker
// is stopped (finish_printing) and what it did not print stays in the queue
// for the next start.

#include <functional>
#include <memory>
#include <optional>

class QWidget;

#include "tallyslip/printing_worker.hpp"

namespace tallyslip::gui {

// Opens the queue (the Settings' [queue] and the state folder) and starts
// the worker on the first call. Throws QueueError or ConfigError when the
// queue cannot be opened; the next call tries again.
PrintingWorker& process_printing_worker();

// At the program's end, once its event loop has returned: stops the worker
// after the receipt in hand, which is sent whole and cut, and ends any wait
// for a printer held by another print. Keeps handling events meanwhile, so
// that the worker's hand-overs to the windows are not left waiting. Does
// nothing when nothing was ever printed.
void finish_printing();

// `listener` hears every change of where printing stands, on the worker's
// thread (nothing: no one listens). The last one set is told.
void set_printing_status_listener(std::function<void(const PrintingStatus&)> listener);

// At start: when orders of an earlier run were never printed, asks over
// `parent` "N orders received earlier have not been printed. Print them
// now?". Yes queues them for printing in the order received, with their
// numbers; No leaves them waiting. Orders held by another running program
// are left alone. A queue that cannot be opened is logged and shown.
void offer_earlier_orders(QWidget* parent);

// A running program: orders left unprinted by a program that ended since
// (crashed, killed), `earlier` of them now (PrintingStatus::earlier), are
// offered as at start. Orders the operator left waiting are not asked about
// again until more come.
void offer_orders_of_ended_programs(QWidget* parent, int earlier);

// Orders received that the queue could not take yet (0 when nothing was
// ever printed): they are lost if the program ends now.
int orders_kept_in_memory();

namespace test_hooks {
// Stops the process's worker as finish_printing does and forgets it and its
// queue, so that the next print starts a fresh one: for test cases that
// share a process, each printing to a printer of its own.
void reset_process_printing();
// The timing of the worker started next (retries, the look for orders of
// programs that ended), and how long its queue's writes wait for another
// program's (the queue's own default unless given).
void set_printing_timing(const PrintingTiming& timing, std::optional<int> busy_timeout_ms = std::nullopt);
}  // namespace test_hooks

}  // namespace tallyslip::gui
