#pragma once

// The desktop program's printing worker and the order queue behind it: one
// for the whole process, made at the first live order. Every live order is
// committed to the queue before anything else is done with it and printed
// by the worker in the order received.
//
// Both are deliberately never destroyed: the program may end while a
// receipt is printing, and the order then stays in the queue for the next
// start rather than being cut short by a destructor at exit.

#include <functional>
#include <memory>

class QWidget;

#include "tallyslip/printing_worker.hpp"

namespace tallyslip::gui {

// Opens the queue (the Settings' [queue] and the state folder) and starts
// the worker on the first call. Throws QueueError or ConfigError when the
// queue cannot be opened; the next call tries again.
PrintingWorker& live_printing_worker();

// `listener` hears every change of where printing stands, on the worker's
// thread (nothing: no one listens). The last one set is told.
void set_printing_status_listener(std::function<void(const PrintingStatus&)> listener);

// At start: when orders of an earlier run were never printed, asks over
// `parent` "N orders received earlier have not been printed. Print them
// now?". Yes queues them for printing in the order received, with their
// numbers; No leaves them waiting. Orders held by another running program
// are left alone. A queue that cannot be opened is logged and shown.
void offer_earlier_orders(QWidget* parent);

}  // namespace tallyslip::gui
