#include "tallyslip/printing_worker.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/system/allocator_tuning.hpp"
#include "tallyslip/system/helper_thread.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip {
namespace {

using On = PrintingPolicy::On;
using Do = PrintingPolicy::Do;

std::string orders_waiting(int waiting) {
    return std::to_string(waiting) + (waiting == 1 ? " order waiting" : " orders waiting");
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
        if (status.next_try) tail = " — next try in " + delay_text(*status.next_try);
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
        if (status.next_try) tail += ", next try in " + delay_text(*status.next_try);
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
        // This thread renders the receipts: their memory is mapped before
        // the first order waits for it.
        map_receipt_memory_ahead();
        try {
            run();
        } catch (...) {
            // A fault of the worker itself: said, and nothing prints any more.
            log().critical("The printing worker stopped: " + failure_message(std::current_exception()),
                           std::current_exception());
            finish();
        }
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
    // Told by the worker, on its thread, before it takes them.
    if (options_.on_order) untold_.insert(untold_.end(), ids.begin(), ids.end());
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

void PrintingWorker::run() {
    PrintingPolicy policy(options_.timing);
    next_prune_ = std::chrono::steady_clock::now() + options_.timing.prune_every;
    // Those there at start are offered by the program as it starts.
    next_earlier_check_ = std::chrono::steady_clock::now() + options_.timing.earlier_check;
    std::vector<Action> actions = policy.begin();
    for (;;) {
        std::optional<Event> event;
        for (const Action& action : actions) {
            if (event)
                throw std::logic_error("the printing worker's policy asked for more after the action to wait on");
            event = execute(action);
        }
        if (policy.state() == PrintingPolicy::State::stopped) return;
        if (!event) throw std::logic_error("the printing worker's policy gave no action to wait on");
        actions = policy.handle(*event, std::chrono::steady_clock::now());
    }
}

std::optional<PrintingWorker::Event> PrintingWorker::execute(const Action& action) {
    switch (action.kind) {
    case Do::idle: return idle(action.at);
    case Do::wait: return wait(action.at.value_or(std::chrono::steady_clock::now()));
    case Do::save_kept: return Event{save_unsaved() ? On::saved : On::not_saved};
    case Do::take: return take();
    case Do::make: return make_in_hand();
    case Do::write_number: {
        const std::int64_t id = order_->id;
        const long long number = made_.number;
        return write([&] { queue_->set_receipt_number(id, number); });
    }
    case Do::print: return print_in_hand();
    case Do::mark_printed: return write([&] { queue_->mark_printed(order_->id); });
    case Do::record_failure: return write([&] { queue_->record_failure(order_->id, action.text); });
    case Do::mark_unprintable: return write([&] { queue_->mark_unprintable(order_->id, action.text); });
    case Do::ask_status: return ask_status();
    case Do::finish: finish(); return std::nullopt;
    case Do::take_number: made_.job->numbers()->taken(made_.number); return std::nullopt;
    case Do::tell_printed:
        forget(order_->id);
        publish([&](PrintingStatus& s) {
            s.printer = action.printer;
            s.failure.reset();
            s.failed_receipt.clear();
            s.next_try.reset();
            s.waiting = std::max(0, s.waiting - 1);
            ++s.printed_today;
        });
        tell_job([&] { made_.job->printed(*order_, made_.number); });
        return std::nullopt;
    case Do::tell_unprintable:
        forget(order_->id);
        // The job is told first: whoever sees the order leave the count of
        // those waiting finds the job's word on it already there.
        tell_job([&] { made_.job->unprintable(*order_, made_.failure); });
        publish([&](PrintingStatus& s) {
            s.waiting = std::max(0, s.waiting - 1);
            ++s.unprintable;
            s.last_unprintable = action.text;
        });
        return std::nullopt;
    case Do::show_held:
        publish([&](PrintingStatus& s) {
            s.printer = action.printer;
            s.failure.reset();
            s.failed_receipt.clear();
            s.next_try = action.delay;
        });
        return std::nullopt;
    case Do::show_printer: publish([&](PrintingStatus& s) { s.printer = action.printer; }); return std::nullopt;
    case Do::show_failure:
        publish([&](PrintingStatus& s) {
            s.failure = action.text;
            s.failed_receipt = action.receipt;
        });
        return std::nullopt;
    case Do::show_next_try: publish([&](PrintingStatus& s) { s.next_try = action.delay; }); return std::nullopt;
    case Do::show_queue_failure:
        publish([&](PrintingStatus& s) {
            s.queue_failure = action.text;
            s.next_try = action.delay;
        });
        return std::nullopt;
    case Do::clear_queue_failure:
        publish([](PrintingStatus& s) {
            s.queue_failure.reset();
            s.next_try.reset();
        });
        return std::nullopt;
    case Do::log_warning: log().warning(action.text, action.failure); return std::nullopt;
    case Do::log_error: log().error(action.text, action.failure); return std::nullopt;
    }
    throw std::logic_error("the printing worker's policy asked for an unknown action");
}

PrintingPolicy::On PrintingWorker::wait_for(std::chrono::steady_clock::time_point deadline, bool for_work) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_until(lock, deadline,
                         [&] { return stopping_ || retry_now_ || (for_work && work_) || !untold_.empty(); });
        if (!untold_.empty()) {
            // Orders committed meanwhile, none of them taken yet: told as queued.
            const std::vector<std::int64_t> ids = std::exchange(untold_, {});
            lock.unlock();
            tell_orders(ids);
            lock.lock();
            continue;
        }
        if (stopping_) return On::stop;
        if (std::exchange(retry_now_, false)) return On::retry_now;
        if (for_work && work_) return On::work;
        return On::due;
    }
}

PrintingWorker::Event PrintingWorker::idle(std::optional<std::chrono::steady_clock::time_point> until) {
    // Orders kept in memory after a failure are tried again on their
    // back-off; the old orders go once a day.
    const On on = wait_for(until.value_or(std::min(next_prune_, next_earlier_check_)), !until);
    if (on == On::stop) return Event{on};
    bool recount = false;
    {
        std::lock_guard lock(mutex_);
        work_ = false;
        retry_now_ = false;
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
    return Event{on};
}

PrintingWorker::Event PrintingWorker::wait(std::chrono::steady_clock::time_point until) {
    return Event{wait_for(until, false)};
}

PrintingWorker::Event PrintingWorker::take() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return Event{On::stop};
    }
    std::vector<QueuedOrder> queued;
    std::optional<QueuedOrder> taken;
    std::exception_ptr failure;
    try {
        if (options_.on_order) {
            // Every order committed before the take is read back (told as
            // queued) first: a commit holds commit_mutex_ until its orders
            // are in untold_. The reads are made without it, so that
            // receiving waits for no more than the take.
            for (;;) {
                std::vector<std::int64_t> ids;
                {
                    std::lock_guard lock(mutex_);
                    ids = std::exchange(untold_, {});
                }
                std::vector<QueuedOrder> rows = read_back(ids);
                queued.insert(queued.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
                std::lock_guard commit_lock(commit_mutex_);
                {
                    std::lock_guard lock(mutex_);
                    if (!untold_.empty()) continue;
                }
                taken = queue_->take_next();
                break;
            }
        } else {
            taken = queue_->take_next();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    tell(queued);
    if (failure) return Event{.on = On::queue_failed, .cause = failure_message(failure), .failure = failure};
    if (!taken) return Event{On::none_waiting};
    order_ = std::move(taken);
    tell_orders({order_->id});
    return Event{On::taken};
}

PrintingWorker::Event PrintingWorker::write(const std::function<void()>& write) {
    try {
        write();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        return Event{.on = On::write_failed, .cause = failure_message(failure), .failure = failure};
    }
    tell_orders({order_->id});
    return Event{On::written};
}

PrintingWorker::Event PrintingWorker::ask_status() {
    PrinterStatus now;
    try {
        now = options_.status_check();
    } catch (...) {
        return Event{On::not_reachable};  // the next attempt says why
    }
    if (now.can_print()) return Event{On::can_print};
    return Event{.on = On::cannot_print, .printer = now.state};
}

void PrintingWorker::finish() {
    // Once more on the way out; what the queue still cannot take is said.
    if (!save_unsaved()) {
        std::lock_guard lock(mutex_);
        std::size_t lost = 0;
        for (const UnsavedBatch& b : unsaved_) lost += b.orders.size();
        log().error(std::to_string(lost) + " orders received could not be saved in the order queue and are lost: " +
                    status_.queue_failure.value_or("the order queue cannot be written"));
    }
    // Receipts made for orders that now wait for the next start: the one in
    // hand when its number could not be written, the one rendered ahead.
    remove_receipt_file(made_.receipt);
    made_.receipt = {};
    if (ahead_) remove_receipt_file(ahead_->receipt);
    ahead_.reset();
}

void PrintingWorker::tell_job(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        log().error(failure_message(std::current_exception()), std::current_exception());
    }
}

std::vector<QueuedOrder> PrintingWorker::read_back(const std::vector<std::int64_t>& ids) {
    std::vector<QueuedOrder> rows;
    for (const std::int64_t id : ids) {
        try {
            if (std::optional<QueuedOrder> row = queue_->order(id)) rows.push_back(std::move(*row));
        } catch (...) {
            log().error(failure_message(std::current_exception()), std::current_exception());
        }
    }
    return rows;
}

void PrintingWorker::tell(const std::vector<QueuedOrder>& rows) {
    for (const QueuedOrder& row : rows) {
        try {
            options_.on_order(row);
        } catch (...) {
            log().error(failure_message(std::current_exception()), std::current_exception());
        }
    }
}

void PrintingWorker::tell_orders(const std::vector<std::int64_t>& ids) {
    if (options_.on_order) tell(read_back(ids));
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

PrintingWorker::Event PrintingWorker::make_in_hand() {
    const QueuedOrder& order = *order_;
    const std::shared_ptr<ReceiptJob> job = job_for(order.id);
    // Nobody in this process can render it: it waits for one who can.
    if (!job) return Event{On::no_job};
    try {
        made_ = make(order, job, number_for(order, *job));
    } catch (...) {
        made_ = Made{order.id, job, 0, {}, std::current_exception()};
    }
    if (made_.failure) return Event{.on = On::cannot_make, .cause = failure_message(made_.failure)};
    receipt_name_ = order_name(order, made_.number);
    return Event{.on = order.receipt_number ? On::made : On::made_unnumbered, .receipt = receipt_name_};
}

PrintingWorker::Event PrintingWorker::print_in_hand() {
    tell_job([&] { made_.job->printing(*order_, made_.number, made_.receipt); });
    const RenderedReceipt receipt = std::exchange(made_.receipt, {});
    PrintAttempt attempt;
    // The receipt goes to the printer on a thread of its own while this one
    // renders the next order; the attempt is waited for whole, so nothing
    // else about this order changes meanwhile.
    std::optional<std::future<PrintAttempt>> at_printer;
    try {
        at_printer = std::async(std::launch::async, [&] { return print_receipt(receipt.image, receipt_name_); });
    } catch (const std::system_error&) {
        // No thread to spare: printed from this one, nothing rendered ahead.
    }
    if (at_printer) {
        render_ahead();
        attempt = at_printer->get();
    } else {
        attempt = print_receipt(receipt.image, receipt_name_);
    }
    // A retry renders the receipt again.
    remove_receipt_file(receipt);
    switch (attempt.outcome) {
    case PrintAttempt::Outcome::Printed: return Event{.on = On::printed, .printer = attempt.status.state};
    // Nothing of the receipt was sent, or it may be cut short: the order
    // keeps its place and prints (again, whole) once the printer can.
    case PrintAttempt::Outcome::Held: return Event{.on = On::held, .printer = attempt.status.state};
    case PrintAttempt::Outcome::CutShort: return Event{.on = On::cut_short, .printer = attempt.status.state};
    // Logged by the printing itself; the order waits first in line.
    case PrintAttempt::Outcome::Failed: break;
    }
    return Event{.on = On::print_failed, .cause = attempt.failure};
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
