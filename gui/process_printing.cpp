/*
 * Keeps one printing worker and its queue for the whole process, started on demand, stopped at the
 * end by finish_printing(). Orders that come with no other job fall to a default job, which
 * renders each into its own file and numbers those without a number. The offer of earlier orders
 * first sets where that numbering continues, then has the queue adopt them and tells the worker.
 * One mutex guards the worker, its timing and the default job; a second guards the status
 * listener.
 */
#include "gui/process_printing.hpp"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "gui/dialogs.hpp"
#include "gui/qt_text.hpp"

#include "gui/gui_logger.hpp"
#include "gui/receipt_render.hpp"
#include "tallyslip/order/value.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printer/printer_lock.hpp"


namespace tallyslip::gui {
namespace {

// Orders of an earlier run or queued again, with no dialog to show them:
// rendered into a file of their own and printed. One that never had a
// number gets the next after its run's numbers (continue_after).
class QueuedOrderJob : public ReceiptJob {
public:
    // Only looks at the next number: asking twice gives the same one until number_taken() moves it
    // on. After number_taken(4) it gives 5.
    long long next_number() override { return next_.load(); }
    void number_taken(long long number) override { next_.store(number + 1); }
    void continue_after(long long number) { next_.store(number + 1); }
    RenderedReceipt render(const QueuedOrder& order, long long number) override {
        const Value parsed = parse_json(order.order_json);
        RenderedReceipt receipt{queued_receipt_file("queued-order", order.id), {}};
        // Nothing needs doing under the render lock here: the image has a file of its own, so a
        // later render of another order doesn't overwrite it.
        with_rendered_receipt(parsed, number, [](const std::string&) {}, receipt.image);
        return receipt;
    }
    void printing(const QueuedOrder&, long long number, const RenderedReceipt&) override {
        gui_logger().info("Printing order " + std::to_string(number) + "...");
    }
    void printed(const QueuedOrder&, long long) override {}
    void unprintable(const QueuedOrder&, const std::exception_ptr& failure) override {
        gui_logger().info(failure_message(failure), failure);
    }

private:
    // Atomic because the thread that offers earlier orders sets it while the worker may be reading
    // it.
    std::atomic<long long> next_{1};
};

std::mutex g_mutex;
PrintingWorker* g_worker = nullptr;
PrintingTiming g_timing;
std::optional<int> g_busy_timeout_ms;
std::shared_ptr<QueuedOrderJob> g_queued_order_job;

// The earlier orders the operator was last asked about and left waiting:
// a running program asks again only when more are left.
int g_earlier_left_waiting = 0;
bool g_asking_about_earlier = false;

std::mutex g_listener_mutex;
std::function<void(const PrintingStatus&)> g_listener;

// The listener is copied under the lock and called outside it, so it may itself set another
// listener without deadlock. One just replaced can therefore still hear a status already on its
// way.
void tell_listener(const PrintingStatus& status) {
    std::function<void(const PrintingStatus&)> listener;
    {
        std::lock_guard lock(g_listener_mutex);
        listener = g_listener;
    }
    if (listener) listener(status);
}

}  // namespace

PrintingWorker& process_printing_worker() {
    // Held while the queue opens, so two first callers can't start two workers; the second waits
    // and gets the first one's.
    std::lock_guard lock(g_mutex);
    if (!g_worker) {
        QueueOptions queue_options = queue_options_from_settings();
        if (g_busy_timeout_ms) queue_options.busy_timeout_ms = *g_busy_timeout_ms;
        auto queue = std::make_shared<OrderQueue>(queue_options);
        PrintingWorker::Options options;
        g_queued_order_job = std::make_shared<QueuedOrderJob>();
        options.default_job = g_queued_order_job;
        options.timing = g_timing;
        options.log = &gui_logger();
        options.on_status = tell_listener;
        // Assigned last: if reading the settings or opening the queue throws, g_worker stays null
        // and the next call starts over.
        g_worker = new PrintingWorker(std::move(queue), std::move(options));
    }
    return *g_worker;
}

void finish_printing() {
    PrintingWorker* worker = nullptr;
    {
        std::lock_guard lock(g_mutex);
        // Only the pointer is taken under the lock. Holding it through the event loop below would
        // deadlock any handler that calls orders_kept_in_memory() or process_printing_worker().
        // Reading g_worker directly also avoids opening a queue just to close it.
        worker = g_worker;
    }
    if (!worker) return;
    worker->request_stop();
    // Comes after the stop request, so a worker released from its wait for a printer already finds
    // that it has to stop.
    stop_waiting_for_printers();
    if (!worker->stopped()) gui_logger().info("Finishing the receipt being printed");
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (worker->stopped()) loop.quit();
    });
    // Checks every 10 ms on this thread, while the loop goes on delivering events that the worker
    // may be waiting on.
    poll.start(10);
    if (!worker->stopped()) loop.exec();
    // Counted once the worker has stopped, so its last receipt is no longer among those waiting.
    const int waiting = worker->queue().counts().waiting;
    if (waiting > 0) {
        gui_logger().info(std::to_string(waiting) + (waiting == 1 ? " order was" : " orders were") +
                          " not printed; " + (waiting == 1 ? "it waits" : "they wait") + " in the queue for the next start");
    }
}

namespace test_hooks {
void reset_process_printing() {
    // Before the lock, since finish_printing() takes the same non-recursive mutex.
    finish_printing();
    std::lock_guard lock(g_mutex);
    delete g_worker;
    g_worker = nullptr;
    g_queued_order_job.reset();
    g_earlier_left_waiting = 0;
    tallyslip::test_hooks::reset_printer_lock_stop();
}

void set_printing_timing(const PrintingTiming& timing, std::optional<int> busy_timeout_ms) {
    std::lock_guard lock(g_mutex);
    g_timing = timing;
    g_busy_timeout_ms = busy_timeout_ms;
}
}  // namespace test_hooks

void set_printing_status_listener(std::function<void(const PrintingStatus&)> listener) {
    std::lock_guard lock(g_listener_mutex);
    g_listener = std::move(listener);
}

void offer_earlier_orders(QWidget* parent) {
    try {
        PrintingWorker& worker = process_printing_worker();
        if (const std::optional<std::string>& recovery = worker.queue().recovery()) {
            gui_logger().error(*recovery);
            dialogs().error(parent, QStringLiteral("Orders"), to_qtext(*recovery));
        }
        const std::vector<QueuedOrder> unprinted = worker.queue().earlier_unprinted();
        const std::size_t earlier = unprinted.size();
        if (earlier == 0) return;
        const std::string question = std::to_string(earlier) +
                                     (earlier == 1 ? " order received earlier has" : " orders received earlier have") +
                                     " not been printed. Print them now?";
        gui_logger().info(question);
        // Set while the question is open, so that offer_orders_of_ended_programs() doesn't put a
        // second one over it.
        g_asking_about_earlier = true;
        const bool yes = dialogs().ask_yes_no(parent, QStringLiteral("Orders"), to_qtext(question));
        g_asking_about_earlier = false;
        if (!yes) {
            g_earlier_left_waiting = static_cast<int>(earlier);
            gui_logger().info("Earlier orders left waiting");
            return;
        }
        // Those never rendered are numbered on after the receipts their run
        // had numbered: the orders of the last day held, or printed, by the
        // processes that left these.
        std::set<long> runs;
        // A run is told by its process id; numbers given by processes that left nothing unprinted
        // don't count.
        for (const QueuedOrder& order : unprinted) runs.insert(order.owner_pid);
        long long last_number = 0;
        for (const QueuedOrder& order : worker.queue().recent(1)) {
            if (runs.count(order.owner_pid) && order.receipt_number) {
                // If those runs gave numbers 5 and 7, the highest is 7 and the next order without
                // a number gets 8. With no number found it stays 0, and numbering starts at 1.
                last_number = std::max<long long>(last_number, *order.receipt_number);
            }
        }
        {
            std::lock_guard lock(g_mutex);
            // Has to come before the adoption: once adopted, an order may be taken by the worker
            // and numbered at once.
            g_queued_order_job->continue_after(last_number);
        }
        const int adopted = worker.queue().adopt_earlier();
        g_earlier_left_waiting = 0;
        gui_logger().info("Printing " + std::to_string(adopted) + " earlier orders");
        worker.earlier_adopted();
    } catch (...) {
        // Clears the flag when the question itself threw; left set, it would block each later
        // offer made while running.
        g_asking_about_earlier = false;
        const std::exception_ptr failure = std::current_exception();
        gui_logger().error(failure_message(failure), failure);
        dialogs().error(parent, QStringLiteral("Error"), to_qtext(failure_message(failure)));
    }
}

void offer_orders_of_ended_programs(QWidget* parent, int earlier) {
    if (g_asking_about_earlier) return;
    // With 4 left waiting, a report of 3 only lowers the mark to 3, and a report of 4 after that
    // asks again.
    if (earlier <= g_earlier_left_waiting) {
        // Fewer than were left waiting: another program took some.
        g_earlier_left_waiting = earlier;
        return;
    }
    offer_earlier_orders(parent);
}

int orders_kept_in_memory() {
    std::lock_guard lock(g_mutex);
    // Asks only a worker that exists, so the question never opens the queue.
    return g_worker ? g_worker->status().unsaved : 0;
}

}  // namespace tallyslip::gui
