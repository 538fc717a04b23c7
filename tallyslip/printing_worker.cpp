#include "tallyslip/printing_worker.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/system/helper_thread.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip {
namespace {

std::string orders_waiting(int waiting) {
    return std::to_string(waiting) + (waiting == 1 ? " order waiting" : " orders waiting");
}

std::string seconds_text(std::chrono::milliseconds delay) {
    const auto seconds = std::max<long long>(1, (delay.count() + 999) / 1000);
    return std::to_string(seconds) + " s";
}

void remove_receipt_file(const RenderedReceipt& receipt) {
    if (receipt.image.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(receipt.image, ignored);
}

// As the log and the status line name the order.
std::string order_name(const QueuedOrder& order, long long number) { return receipt_label(number, order.order_json); }

}  // namespace

std::string printing_status_text(const PrintingStatus& status) {
    std::string printer;
    std::string tail;
    if (status.unsaved > 0) {
        printer = "Orders cannot be saved: " + status.queue_failure.value_or("the order queue cannot be written");
        tail = " — " + std::to_string(status.unsaved) +
               " kept in memory; free disk space or mend the order queue's folder";
    } else if (status.queue_failure) {
        printer = "Order queue cannot be written: " + *status.queue_failure;
        if (status.next_try) tail = " — next try in " + seconds_text(*status.next_try);
    } else if (status.failure) {
        printer = "Printer not reachable: " + *status.failure;
        if (status.failed_receipt.empty()) {
            tail = " — " + orders_waiting(status.waiting);
        } else {
            tail = " — " + status.failed_receipt +
                   (status.waiting > 1 ? " and " + std::to_string(status.waiting - 1) +
                                             (status.waiting == 2 ? " more order waiting" : " more orders waiting")
                                       : std::string(" waiting"));
        }
        if (status.next_try) tail += ", next try in " + seconds_text(*status.next_try);
    } else {
        printer = std::string(printer_state_text(status.printer));
        if (status.printer == PrinterState::Unknown && status.waiting == 0) printer = "Printer ready";
        if (status.next_try) tail = " — " + orders_waiting(status.waiting);
    }
    std::string text = printer + tail + " · " + std::to_string(status.printed_today) + " printed today, " +
                       std::to_string(status.waiting) + " waiting";
    if (status.unprintable > 0) {
        text += " · " + std::to_string(status.unprintable) +
                (status.unprintable == 1 ? " order could not be printed: " : " orders could not be printed: ") +
                status.last_unprintable + " — see Orders\u2026";
    }
    return text;
}

PrintingWorker::PrintingWorker(std::shared_ptr<OrderQueue> queue, Options options)
    : queue_(std::move(queue)), options_(std::move(options)) {
    if (!options_.print) {
        options_.print = [](const std::string& image, const std::string& receipt) {
            return print_image_when_ready(image, receipt);
        };
    }
    if (!options_.log) options_.log = &print_logger();
    if (!options_.status_check) options_.status_check = [] { return printer_status(); };
    const QueueCounts counts = queue_->counts();
    status_.waiting = counts.waiting;
    status_.printed_today = counts.printed_today;
    thread_ = std::thread([this] {
        run();
        // Once more on the way out; what the queue still cannot take is said.
        if (!save_unsaved()) {
            std::lock_guard lock(mutex_);
            std::size_t lost = 0;
            for (const UnsavedBatch& b : unsaved_) lost += b.orders.size();
            log().error(std::to_string(lost) + " orders received could not be saved in the order queue and are lost: " +
                        status_.queue_failure.value_or("the order queue cannot be written"));
        }
        // A receipt rendered ahead for an order that now waits for the next start.
        if (ahead_) remove_receipt_file(ahead_->receipt);
        ahead_.reset();
        std::lock_guard lock(mutex_);
        stopped_ = true;
    });
}

PrintingWorker::~PrintingWorker() {
    request_stop();
    thread_.join();
}

void PrintingWorker::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

bool PrintingWorker::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::int64_t PrintingWorker::enqueue(std::string_view order_json, OrderSource source, std::shared_ptr<ReceiptJob> job) {
    const NewOrder order{order_json, source, std::nullopt};
    const std::vector<std::int64_t> ids = enqueue(std::span(&order, 1), std::move(job));
    return ids.empty() ? 0 : ids.front();
}

std::vector<std::int64_t> PrintingWorker::commit(std::span<const NewOrder> orders,
                                                 const std::shared_ptr<ReceiptJob>& job) {
    std::vector<std::int64_t> ids = queue_->enqueue_all(orders);
    std::lock_guard lock(mutex_);
    for (const std::int64_t id : ids) jobs_[id] = job;
    work_ = true;
    return ids;
}

int PrintingWorker::kept_count() const {
    std::lock_guard lock(mutex_);
    int kept = 0;
    for (const UnsavedBatch& b : unsaved_) kept += static_cast<int>(b.orders.size());
    return kept;
}

void PrintingWorker::keep(std::span<const NewOrder> orders, const std::shared_ptr<ReceiptJob>& job) {
    UnsavedBatch batch{{}, job};
    for (const NewOrder& order : orders)
        batch.orders.push_back({std::string(order.order_json), order.source, order.receipt_number});
    std::lock_guard lock(mutex_);
    unsaved_.push_back(std::move(batch));
    work_ = true;
}

PrintingWorker::KeptWrite PrintingWorker::write_kept() {
    KeptWrite result;
    for (;;) {
        // Only a holder of commit_mutex_ takes batches off, so the front
        // stays put while it is written.
        std::vector<NewOrder> orders;
        std::shared_ptr<ReceiptJob> job;
        {
            std::lock_guard lock(mutex_);
            if (unsaved_.empty()) return result;
            for (const Unsaved& order : unsaved_.front().orders)
                orders.push_back({order.order_json, order.source, order.receipt_number});
            job = unsaved_.front().job;
        }
        try {
            result.saved += static_cast<int>(commit(orders, job).size());
        } catch (...) {
            result.cause = failure_message(std::current_exception());
            std::lock_guard lock(mutex_);
            saving_failed_ = true;
            return result;
        }
        std::lock_guard lock(mutex_);
        unsaved_.pop_front();
        if (unsaved_.empty()) saving_failed_ = false;
    }
}

bool PrintingWorker::saving_failed() const {
    std::lock_guard lock(mutex_);
    return saving_failed_;
}

std::vector<std::int64_t> PrintingWorker::enqueue(std::span<const NewOrder> orders, std::shared_ptr<ReceiptJob> job) {
    std::vector<std::int64_t> ids;
    std::optional<std::string> cause;
    int saved_before = 0;
    {
        // Held across the writes: orders reach the queue in the order
        // received, and the worker, which looks an order's job up under this
        // lock too, never sees a row before its job.
        std::lock_guard commit_lock(commit_mutex_);
        // While the queue fails, an order joins those kept at once: the
        // worker tries them on its back-off, and receiving goes on meanwhile.
        if (saving_failed()) {
            cause = status().queue_failure.value_or("the order queue cannot be written");
        } else {
            const KeptWrite kept = write_kept();
            saved_before = kept.saved;
            cause = kept.cause;
        }
        if (!cause) {
            try {
                ids = commit(orders, job);
            } catch (...) {
                cause = failure_message(std::current_exception());
                std::lock_guard lock(mutex_);
                saving_failed_ = true;
            }
        }
        // Kept, behind any kept before it, until the queue can take it.
        if (ids.empty() && !orders.empty()) keep(orders, job);
    }
    wake_.notify_all();
    const int unsaved = kept_count();
    if (cause) log().error("Orders cannot be saved: " + *cause + "; " + std::to_string(unsaved) + " kept in memory");
    const int added = static_cast<int>(ids.size()) + saved_before;
    publish([&](PrintingStatus& s) {
        s.waiting += added;
        s.unsaved = cause ? unsaved : 0;
        if (cause) s.queue_failure = cause;
    });
    return ids;
}

void PrintingWorker::enqueue_later(std::span<const NewOrder> orders, std::shared_ptr<ReceiptJob> job) {
    if (orders.empty()) return;
    keep(orders, job);
    wake_.notify_all();
}

void PrintingWorker::prune_when_due() {
    if (std::chrono::steady_clock::now() < next_prune_) return;
    next_prune_ = std::chrono::steady_clock::now() + options_.timing.prune_every;
    try {
        const int removed = queue_->remove_expired();
        if (removed > 0) log().info("Removed " + std::to_string(removed) + " old orders from the queue");
    } catch (...) {
        log().error(failure_message(std::current_exception()), std::current_exception());
    }
}

bool PrintingWorker::save_unsaved() {
    KeptWrite kept;
    {
        std::lock_guard commit_lock(commit_mutex_);
        if (kept_count() == 0) return true;
        kept = write_kept();
    }
    const int left = kept_count();
    // Orders handed over to be written by the worker (a print run's) were
    // never said to be kept.
    if (kept.saved > 0 && status().unsaved > 0)
        log().info(std::to_string(kept.saved) + " orders kept in memory are saved in the queue");
    publish([&](PrintingStatus& s) {
        s.waiting += kept.saved;
        s.unsaved = kept.cause ? left : 0;
        if (kept.cause) s.queue_failure = kept.cause;
        else s.queue_failure.reset();
    });
    return left == 0;
}

void PrintingWorker::wake() {
    {
        std::lock_guard lock(mutex_);
        work_ = true;
        recount_ = true;  // by the worker: the caller may be an event loop
    }
    wake_.notify_all();
}

int PrintingWorker::adopt_earlier() {
    const std::vector<QueuedOrder> earlier = queue_->earlier_unprinted();
    if (earlier.empty()) return 0;
    // The runs that left them: the receipts they numbered on their last day.
    std::set<long> runs;
    for (const QueuedOrder& order : earlier) runs.insert(order.owner_pid);
    long long last_number = 0;
    for (const QueuedOrder& order : queue_->recent(1)) {
        if (runs.count(order.owner_pid) && order.receipt_number)
            last_number = std::max<long long>(last_number, *order.receipt_number);
    }
    if (options_.default_job) {
        if (NumberSeries* numbers = options_.default_job->numbers()) numbers->taken(last_number);
    }
    const int adopted = queue_->adopt_earlier();
    publish([](PrintingStatus& s) { s.earlier = 0; });
    wake();
    return adopted;
}

void PrintingWorker::check_earlier_when_due() {
    if (std::chrono::steady_clock::now() < next_earlier_check_) return;
    next_earlier_check_ = std::chrono::steady_clock::now() + options_.timing.earlier_check;
    try {
        const int earlier = static_cast<int>(queue_->earlier_unprinted().size());
        publish([&](PrintingStatus& s) { s.earlier = earlier; });
    } catch (...) {
        // Looked at again at the next check.
    }
}

void PrintingWorker::acknowledge_unprintable() {
    publish([](PrintingStatus& s) {
        s.unprintable = 0;
        s.last_unprintable.clear();
    });
}

void PrintingWorker::retry_now() {
    {
        std::lock_guard lock(mutex_);
        retry_now_ = true;
        work_ = true;
    }
    wake_.notify_all();
}

PrintingStatus PrintingWorker::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void PrintingWorker::publish(const std::function<void(PrintingStatus&)>& change) {
    PrintingStatus now;
    {
        std::lock_guard lock(mutex_);
        PrintingStatus before = status_;
        change(status_);
        if (status_ == before) return;
        now = status_;
    }
    if (options_.on_status) {
        try {
            options_.on_status(now);
        } catch (...) {
            log().error(failure_message(std::current_exception()), std::current_exception());
        }
    }
}

std::shared_ptr<ReceiptJob> PrintingWorker::job_for(std::int64_t id) {
    // An order committed a moment ago has its job once its commit is done.
    std::lock_guard commit_lock(commit_mutex_);
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(id);
    return it != jobs_.end() ? it->second : options_.default_job;
}

bool PrintingWorker::wait_for_retry(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, delay, [&] { return stopping_ || retry_now_; });
    retry_now_ = false;
    return !stopping_;
}

bool PrintingWorker::write_to_queue(const std::function<void()>& write) {
    std::chrono::milliseconds delay = options_.timing.first_retry;
    for (bool failed = false;;) {
        try {
            write();
            if (failed) publish([](PrintingStatus& s) {
                s.queue_failure.reset();
                s.next_try.reset();
            });
            return true;
        } catch (...) {
            failed = true;
            const std::string cause = failure_message(std::current_exception());
            log().error("The order queue cannot be written: " + cause + "; next try in " + seconds_text(delay),
                        std::current_exception());
            publish([&](PrintingStatus& s) {
                s.queue_failure = cause;
                s.next_try = delay;
            });
            if (!wait_for_retry(delay)) return false;
            delay = std::min(delay * 2, options_.timing.longest_retry);
        }
    }
}

void PrintingWorker::run() {
    std::chrono::milliseconds backoff = options_.timing.first_retry;
    std::chrono::milliseconds saving_delay = options_.timing.first_retry;
    next_prune_ = std::chrono::steady_clock::now() + options_.timing.prune_every;
    // Those there at start are offered by the program as it starts.
    next_earlier_check_ = std::chrono::steady_clock::now() + options_.timing.earlier_check;
    for (;;) {
        bool recount = false;
        {
            std::unique_lock lock(mutex_);
            // Orders kept in memory after a failure are tried again on the
            // back-off; the old orders go once a day.
            if (!saving_failed_) {
                wake_.wait_until(lock, std::min(next_prune_, next_earlier_check_),
                                 [&] { return stopping_ || work_; });
            } else {
                wake_.wait_for(lock, saving_delay, [&] { return stopping_ || retry_now_; });
            }
            retry_now_ = false;
            if (stopping_) return;
            work_ = false;
            recount = std::exchange(recount_, false);
        }
        prune_when_due();
        check_earlier_when_due();
        if (recount) {
            try {
                const QueueCounts counts = queue_->counts();
                publish([&](PrintingStatus& s) {
                    s.waiting = counts.waiting;
                    s.printed_today = counts.printed_today;
                });
            } catch (...) {
                // Counted again after the next print.
            }
        }
        if (save_unsaved()) {
            saving_delay = options_.timing.first_retry;
        } else {
            saving_delay = std::min(saving_delay * 2, options_.timing.longest_retry);
        }
        try {
            while (std::optional<QueuedOrder> order = queue_->take_next()) {
                const Attempt attempt = print_one(*order);
                if (attempt == Attempt::done) {
                    backoff = options_.timing.first_retry;
                } else if (attempt == Attempt::failed) {
                    const std::chrono::milliseconds delay = backoff;
                    backoff = std::min(backoff * 2, options_.timing.longest_retry);
                    publish([&](PrintingStatus& s) { s.next_try = delay; });
                    log().warning("Next try in " + seconds_text(delay));
                    if (!wait_for_retry(delay)) return;
                } else if (attempt == Attempt::held) {
                    if (!wait_until_printer_can_print()) return;
                } else if (attempt == Attempt::stopped) {
                    return;
                } else {
                    break;  // no job for it: it waits for a wake
                }
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
        } catch (...) {
            // The queue itself failed (its disk, its database): said, and
            // tried again as a printer would be.
            const std::string cause = failure_message(std::current_exception());
            log().error(cause, std::current_exception());
            const std::chrono::milliseconds delay = backoff;
            backoff = std::min(backoff * 2, options_.timing.longest_retry);
            publish([&](PrintingStatus& s) {
                s.queue_failure = cause;
                s.next_try = delay;
            });
            if (!wait_for_retry(delay)) return;
            publish([](PrintingStatus& s) { s.queue_failure.reset(); });
            std::lock_guard lock(mutex_);
            work_ = true;
        }
    }
}

bool PrintingWorker::wait_until_printer_can_print() {
    const std::chrono::milliseconds delay = options_.timing.status_check;
    for (;;) {
        if (!wait_for_retry(delay)) return false;
        PrinterStatus now;
        try {
            now = options_.status_check();
        } catch (...) {
            return true;  // not reachable: the next attempt says so
        }
        if (now.can_print()) return true;
        publish([&](PrintingStatus& s) { s.printer = now.state; });
    }
}

PrintingWorker::Made PrintingWorker::make(const QueuedOrder& order, const std::shared_ptr<ReceiptJob>& job,
                                          long long number) {
    if (ahead_ && ahead_->id == order.id) {
        Made made = std::move(*ahead_);
        ahead_.reset();
        if (made.job == job && made.number == number) return made;
        remove_receipt_file(made.receipt);  // its number is no longer the one due
    }
    Made made{order.id, job, number, {}, nullptr};
    try {
        made.receipt = job->render(order, number);
    } catch (...) {
        made.failure = std::current_exception();
    }
    return made;
}

void PrintingWorker::render_ahead() {
    if (ahead_) return;  // kept until its order's turn
    try {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        const std::optional<QueuedOrder> next = queue_->peek_next();
        if (!next) return;
        const std::shared_ptr<ReceiptJob> job = job_for(next->id);
        if (!job) return;
        const long long number = number_for(*next, *job);
        // On one core: the receipt at the printer is what the shop waits
        // for, and its sending needs the other.
        HelperJobsKeptHere one_core;
        ahead_ = make(*next, job, number);
    } catch (...) {
        // The queue failed: the order is rendered when its turn comes, and
        // the failure is seen then.
    }
}

PrintAttempt PrintingWorker::print_receipt(const std::string& image, const std::string& receipt) {
    try {
        return options_.print(image, receipt);
    } catch (...) {
        // No printer can be chosen (settings at fault): as any failure,
        // the order waits until the settings are mended.
        const std::exception_ptr failure = std::current_exception();
        log().error("Failed to print image: " + receipt + ": " + failure_message(failure), failure);
        PrintAttempt attempt;
        attempt.outcome = PrintAttempt::Outcome::Failed;
        attempt.failure = failure_message(failure);
        return attempt;
    }
}

PrintingWorker::Attempt PrintingWorker::print_one(const QueuedOrder& order) {
    const std::shared_ptr<ReceiptJob> job = job_for(order.id);
    if (!job) {
        // Nobody in this process can render it: it waits for one who can.
        queue_->record_failure(order.id, "no receipt job in this process");
        return Attempt::no_job;
    }
    const long long number = number_for(order, *job);
    const Made made = make(order, job, number);
    if (made.failure) {
        if (!write_to_queue([&] { queue_->mark_unprintable(order.id, failure_message(made.failure)); }))
            return Attempt::stopped;
        forget(order.id);
        // The job is told first: whoever sees the order leave the count of
        // those waiting finds the job's word on it already there.
        job->unprintable(order, made.failure);
        publish([&](PrintingStatus& s) {
            s.waiting = std::max(0, s.waiting - 1);
            ++s.unprintable;
            s.last_unprintable = failure_message(made.failure);
        });
        return Attempt::done;
    }
    if (!order.receipt_number) {
        if (!write_to_queue([&] { queue_->set_receipt_number(order.id, number); })) return Attempt::stopped;
        job->numbers()->taken(number);
    }

    job->printing(order, number, made.receipt);
    const std::string receipt = order_name(order, number);
    // The receipt goes to the printer on a thread of its own while this one
    // renders the next order; the attempt is waited for whole, so nothing
    // else about this order changes meanwhile.
    std::future<PrintAttempt> at_printer =
        std::async(std::launch::async, [&] { return print_receipt(made.receipt.image, receipt); });
    render_ahead();
    const PrintAttempt attempt = at_printer.get();
    // A retry renders the receipt again.
    remove_receipt_file(made.receipt);
    switch (attempt.outcome) {
    case PrintAttempt::Outcome::Printed:
        // Printed whatever the queue says: the mark is tried until it is
        // written, or the receipt would print again at the next start.
        if (!write_to_queue([&] { queue_->mark_printed(order.id); })) return Attempt::stopped;
        forget(order.id);
        publish([&](PrintingStatus& s) {
            s.printer = attempt.status.state == PrinterState::Unknown ? PrinterState::Ready : attempt.status.state;
            s.failure.reset();
            s.failed_receipt.clear();
            s.next_try.reset();
            s.waiting = std::max(0, s.waiting - 1);
            ++s.printed_today;
        });
        job->printed(order, number);
        return Attempt::done;
    case PrintAttempt::Outcome::CutShort:
    case PrintAttempt::Outcome::Held: {
        // Nothing of the receipt was sent, or it may be cut short: the order
        // keeps its place and prints (again, whole) once the printer can.
        const bool cut_short = attempt.outcome == PrintAttempt::Outcome::CutShort;
        const std::string cause =
            std::string(attempt.status.text()) + (cut_short ? " after the receipt was sent" : "");
        if (!write_to_queue([&] { queue_->record_failure(order.id, cause); })) return Attempt::stopped;
        log().warning((cut_short ? "Printing again " : "Holding ") + receipt + ": " + cause);
        publish([&](PrintingStatus& s) {
            s.printer = attempt.status.state;
            s.failure.reset();
            s.failed_receipt.clear();
            s.next_try = options_.timing.status_check;
        });
        return Attempt::held;
    }
    case PrintAttempt::Outcome::Failed:
        // Logged by the printing itself; the order waits first in line.
        if (!write_to_queue([&] { queue_->record_failure(order.id, attempt.failure); })) return Attempt::stopped;
        publish([&](PrintingStatus& s) {
            s.failure = attempt.failure;
            s.failed_receipt = receipt;
        });
        return Attempt::failed;
    }
    return Attempt::failed;
}

long long PrintingWorker::number_for(const QueuedOrder& order, ReceiptJob& job) {
    if (order.receipt_number) return *order.receipt_number;
    NumberSeries* numbers = job.numbers();
    if (!numbers) throw std::logic_error("an order was queued without its number by a job that numbers none");
    return numbers->next();
}

void PrintingWorker::forget(std::int64_t id) {
    std::lock_guard lock(mutex_);
    jobs_.erase(id);
}

}  // namespace tallyslip
