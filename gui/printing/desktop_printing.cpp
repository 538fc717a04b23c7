/*
 * Ties the one printing worker of the process to the windows. worker() makes the worker and its
 * queue at first need; what it reports on its own thread is posted by on_event_loop() and emitted
 * as signals on the event loop. Jobs from live_job() and print_run() carry a ReceiptSource, by
 * which listeners tell whose receipt a signal is about. mutex_ guards the worker pointer, the
 * counters and the preview height, while shown_live_ belongs to the event loop. finish() stops the
 * worker and has to come before it is deleted.
 */
#include "gui/printing/desktop_printing.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <string>
#include <utility>

#include "gui/common/gui_logger.hpp"
#include "gui/common/qt_text.hpp"
#include "gui/common/window_size.hpp"
#include "tallyslip/printer/printer_lock.hpp"
#include "tallyslip/queue/order_queue.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {
namespace {

// Both are read once, as worker() makes the worker; a later change does not reach one already
// made.
PrintingTiming g_timing;
std::optional<int> g_busy_timeout_ms;

// Runs `step` on the event-loop thread without waiting, unless `printing`
// is gone by then.
template <typename Step>
void on_event_loop(DesktopPrinting* printing, Step step) {
    // Queued even when called on the event loop itself, so steps posted from one thread run in the
    // order they were posted, and never inside the caller.
    QMetaObject::invokeMethod(
        printing,
        [printing = QPointer<DesktopPrinting>(printing), step = std::move(step)]() mutable {
            if (printing) step(*printing);
        },
        Qt::QueuedConnection);
}

}  // namespace

DesktopPrinting::DesktopPrinting() : preview_height_(MAX_IMAGE_HEIGHT) {
    // Qt must know these types by name to carry them as signal arguments through queued
    // connections.
    qRegisterMetaType<ReceiptSource>();
    qRegisterMetaType<PrintingStatus>();
    qRegisterMetaType<std::optional<PreparedPreview>>();
    qRegisterMetaType<QueuedOrder>();
}

DesktopPrinting::~DesktopPrinting() = default;

PrintingWorker& DesktopPrinting::worker() {
    // Held while the worker is made, so two threads asking at once get the same one. If opening
    // the queue throws, worker_ is still null and the next call tries again.
    std::lock_guard lock(mutex_);
    if (!worker_) {
        QueueOptions queue_options = queue_options_from_settings();
        if (g_busy_timeout_ms) queue_options.busy_timeout_ms = *g_busy_timeout_ms;
        auto queue = std::make_shared<OrderQueue>(queue_options);
        queued_job_ = std::make_shared<DesktopReceiptJob>(this, ReceiptSource{ReceiptFrom::queued, 0}, std::nullopt);
        PrintingWorker::Options options;
        options.default_job = queued_job_;
        options.timing = g_timing;
        options.log = &gui_logger();
        // Told on the worker's thread; the windows hear of it on theirs.
        options.on_status = [this](const PrintingStatus& status) {
            on_event_loop(this, [status](DesktopPrinting& p) { Q_EMIT p.status_changed(status); });
        };
        options.on_order = [this](const QueuedOrder& order) {
            on_event_loop(this, [order](DesktopPrinting& p) { Q_EMIT p.order_changed(order); });
        };
        // A plain pointer, deleted only in test_hooks_reset(); references handed out stay good
        // until then.
        worker_ = new PrintingWorker(std::move(queue), std::move(options));
    }
    return *worker_;
}

PrintingStatus DesktopPrinting::status() {
    {
        std::lock_guard lock(mutex_);
        // Asking for the status makes no worker and so opens no queue. The lock ends with this
        // block because worker() takes mutex_ itself.
        if (!worker_) return {};
    }
    return worker().status();
}

void DesktopPrinting::set_preview_height(int height) {
    std::lock_guard lock(mutex_);
    preview_height_ = height;
}

std::shared_ptr<DesktopReceiptJob> DesktopPrinting::live_job() {
    std::lock_guard lock(mutex_);
    // A fresh number for each job keeps the signals of one live dialog apart from those of
    // another.
    return std::make_shared<DesktopReceiptJob>(this, ReceiptSource{ReceiptFrom::live, ++live_sources_},
                                               preview_height_);
}

std::shared_ptr<DesktopReceiptJob> DesktopPrinting::print_run(std::span<const NewOrder> orders, int preview_height) {
    std::shared_ptr<DesktopReceiptJob> job;
    {
        // Released before worker() below, which locks mutex_ again.
        std::lock_guard lock(mutex_);
        job = std::make_shared<DesktopReceiptJob>(this, ReceiptSource{ReceiptFrom::print_run, ++print_runs_},
                                                  preview_height, orders.size());
    }
    // Written to the queue by the worker: the window never waits for the
    // queue's database.
    worker().enqueue_later(orders, job);
    return job;
}

void DesktopPrinting::show_live(ReceiptSource source, bool shown) {
    // Taken out first in either case, so a source shown twice is listed once and a single hide
    // removes it. No lock: the steps reading shown_live_ run on the event loop, and this must be
    // called there too.
    std::erase(shown_live_, source);
    if (shown) shown_live_.push_back(source);
}

void DesktopPrinting::tell_printing(ReceiptSource source, std::int64_t order_id, long long number,
                                    std::optional<PreparedPreview> preview) {
    on_event_loop(this, [source, order_id, number, preview = std::move(preview)](DesktopPrinting& p) {
        // A dialog closed meanwhile shows nothing; its orders print all the same.
        if (source.from == ReceiptFrom::live &&
            std::find(p.shown_live_.begin(), p.shown_live_.end(), source) == p.shown_live_.end()) {
            // Only noted in the log: the signal below goes out all the same, for other listeners.
            gui_logger().info("cannot show the printing text: the window has been closed");
        }
        Q_EMIT p.receipt_printing(source, order_id, number, preview);
    });
}

void DesktopPrinting::tell_printed(ReceiptSource source, std::int64_t order_id, long long number) {
    on_event_loop(this, [source, order_id, number](DesktopPrinting& p) {
        if (source.from == ReceiptFrom::live &&
            std::find(p.shown_live_.begin(), p.shown_live_.end(), source) == p.shown_live_.end()) {
            gui_logger().info("cannot show Waiting...: the window has been closed");
        }
        Q_EMIT p.receipt_printed(source, order_id, number);
    });
}

void DesktopPrinting::tell_unprintable(ReceiptSource source, std::int64_t order_id, const std::string& cause) {
    // The text is converted and copied here, since `cause` is a reference that may be gone when
    // the step runs.
    on_event_loop(this, [source, order_id, cause = to_qtext(cause)](DesktopPrinting& p) {
        Q_EMIT p.receipt_unprintable(source, order_id, cause);
    });
}

void DesktopPrinting::finish() {
    PrintingWorker* worker = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is not held during the wait below: slots run by the inner loop
        // may call status() or worker(), which need it.
        worker = worker_;
    }
    if (!worker) return;
    // The stop is asked for before the wait for printers is broken off, so that the worker, once
    // released, already knows it should end.
    worker->request_stop();
    stop_waiting_for_printers();
    if (!worker->stopped()) gui_logger().info("Finishing the receipt being printed");
    // Waits in an event loop of its own, looking every 10 ms, so that steps the worker posts while
    // finishing its receipt still run and the windows keep drawing.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (worker->stopped()) loop.quit();
    });
    poll.start(10);
    if (!worker->stopped()) loop.exec();
    // Counted after the worker has stopped, when it can no longer change the number.
    const int waiting = worker->queue().counts().waiting;
    if (waiting > 0) {
        gui_logger().info(std::to_string(waiting) + (waiting == 1 ? " order was" : " orders were") + " not printed; " +
                          (waiting == 1 ? "it waits" : "they wait") + " in the queue for the next start");
    }
}

int DesktopPrinting::orders_kept_in_memory() {
    std::lock_guard lock(mutex_);
    // Uses worker_ directly, as worker() would lock mutex_ a second time and make a worker merely
    // to report 0.
    return worker_ ? worker_->status().unsaved : 0;
}

void test_hooks_reset(DesktopPrinting& printing) {
    // Before the lock, which finish() takes itself, and before the delete, so that the worker has
    // stopped by then.
    printing.finish();
    std::lock_guard lock(printing.mutex_);
    delete printing.worker_;
    printing.worker_ = nullptr;
    printing.queued_job_.reset();
    tallyslip::test_hooks::reset_printer_lock_stop();
}

DesktopPrinting& desktop_printing() {
    // Deliberately never destroyed (see the header); made on the event-loop
    // thread, to which its signals' steps are posted.
    static DesktopPrinting* printing = new DesktopPrinting;
    return *printing;
}

namespace test_hooks {
void reset_printing() { test_hooks_reset(desktop_printing()); }

// To be called before the worker is made, or followed by reset_printing(), after which the next
// worker() call picks the values up.
void set_printing_timing(const PrintingTiming& timing, std::optional<int> busy_timeout_ms) {
    g_timing = timing;
    g_busy_timeout_ms = busy_timeout_ms;
}
}  // namespace test_hooks

}  // namespace tallyslip::gui
