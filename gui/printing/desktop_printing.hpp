#pragma once

// The desktop program's printing, as one object: the process's printing
// worker and the order queue behind it, the receipt jobs of every source
// (live dialogs, Print runs, the orders queued by no one of this process),
// and what happens to the receipts, told to the windows as Qt signals on
// the event-loop thread. The main window, the live dialogs and the Orders
// window subscribe to it; none of them reaches into another.
//
// One for the whole process, made on the event-loop thread: a live
// dialog's orders keep printing after the dialog (or the main window) has
// closed, and what was received is printed or left in the queue for the
// next start, never dropped with a window. The worker starts at the first
// use; at the program's end finish() stops it after the receipt in hand.

#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "gui/common/preview_image.hpp"
#include "gui/printing/desktop_receipt_job.hpp"
#include "gui/printing/queued_order_meta.hpp"
#include "tallyslip/printing_worker.hpp"

class QWidget;

namespace tallyslip::gui {

class DesktopPrinting : public QObject {
    Q_OBJECT
public:
    DesktopPrinting();
    ~DesktopPrinting() override;

    // Opens the queue (the Settings' [queue] and the state folder) and
    // starts the worker on the first call; from any thread. Throws
    // QueueError or ConfigError when the queue cannot be opened; the next
    // call tries again.
    PrintingWorker& worker();
    // Where printing stands; never waits for the queue's database.
    // Nothing printed yet: the status of an idle printer.
    PrintingStatus status();

    // How tall the main window's previews may be (MAX_IMAGE_HEIGHT unless
    // the main window says otherwise): the live orders' previews are made
    // for it.
    void set_preview_height(int height);
    // The job of a new live dialog: its orders numbered 1, 2, 3 ...
    std::shared_ptr<DesktopReceiptJob> live_job();
    // Queues a Print run's orders, numbered as given, without waiting for
    // the queue's database; gives the run's job.
    std::shared_ptr<DesktopReceiptJob> print_run(std::span<const NewOrder> orders, int preview_height);

    // A live dialog shows the receipts of `source` (until it closes): a
    // receipt of a live source no dialog shows is said in the log.
    void show_live(ReceiptSource source, bool shown);

    // At the program's end, once its event loop has returned: stops the
    // worker after the receipt in hand, which is sent whole and cut, and
    // ends any wait for a printer held by another print. Keeps handling
    // events meanwhile. Does nothing when nothing was ever printed.
    void finish();
    // Orders received that the queue could not take yet (0 when nothing
    // was ever printed): they are lost if the program ends now.
    int orders_kept_in_memory();

    // Called by the jobs, on the worker's thread.
    void tell_printing(ReceiptSource source, std::int64_t order_id, long long number,
                       std::optional<PreparedPreview> preview);
    void tell_printed(ReceiptSource source, std::int64_t order_id, long long number);
    void tell_unprintable(ReceiptSource source, std::int64_t order_id, const std::string& cause);

Q_SIGNALS:
    // A receipt goes to the printer (each attempt); `preview` is empty for
    // the sources that are not previewed.
    void receipt_printing(tallyslip::gui::ReceiptSource source, qint64 order_id, qint64 number,
                          std::optional<tallyslip::gui::PreparedPreview> preview);
    void receipt_printed(tallyslip::gui::ReceiptSource source, qint64 order_id, qint64 number);
    void receipt_unprintable(tallyslip::gui::ReceiptSource source, qint64 order_id, QString cause);
    // Where printing stands changed.
    void status_changed(tallyslip::PrintingStatus status);
    // One order's row changed (queued, taken, numbered, failed, held,
    // printed, unprintable), as the queue holds it now.
    void order_changed(tallyslip::QueuedOrder order);

private:
    std::mutex mutex_;
    // Never destroyed before the process ends: see above.
    PrintingWorker* worker_ = nullptr;
    std::shared_ptr<DesktopReceiptJob> queued_job_;
    std::vector<ReceiptSource> shown_live_;  // the event-loop thread's
    int live_sources_ = 0;
    int print_runs_ = 0;
    int preview_height_;

    friend void test_hooks_reset(DesktopPrinting&);
};

// The process's printing; made at the first call, on the event-loop thread.
DesktopPrinting& desktop_printing();

namespace test_hooks {
// Stops the worker as finish() does and forgets it and its queue, so that
// the next print starts a fresh one: for test cases that share a process,
// each printing to a printer of its own. Also forgets what the operator
// was asked about orders of earlier runs.
void reset_printing();
// The timing of the worker started next (retries, the look for orders of
// programs that ended), and how long its queue's writes wait for another
// program's (the queue's own default unless given).
void set_printing_timing(const PrintingTiming& timing, std::optional<int> busy_timeout_ms = std::nullopt);
}  // namespace test_hooks

}  // namespace tallyslip::gui

Q_DECLARE_METATYPE(tallyslip::gui::ReceiptSource)
Q_DECLARE_METATYPE(tallyslip::PrintingStatus)
Q_DECLARE_METATYPE(std::optional<tallyslip::gui::PreparedPreview>)
