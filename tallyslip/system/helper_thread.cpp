#include "tallyslip/system/helper_thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace tallyslip {

struct HelperJob::State {
    std::function<void()> job;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::exception_ptr failure;

    void wait_done() {
        std::unique_lock lock(mutex);
        done_changed.wait(lock, [&] { return done; });
    }

    void run() noexcept {
        std::exception_ptr caught;
        try {
            job();
        } catch (...) {
            caught = std::current_exception();
        }
        job = nullptr;  // what the job holds goes before the poster goes on
        std::lock_guard lock(mutex);
        failure = caught;
        done = true;
        done_changed.notify_all();
    }
};

namespace {

thread_local bool is_helper_thread = false;
thread_local int jobs_kept_here = 0;  // HelperJobsKeptHere alive on this thread

class Helper {
public:
    void post(std::shared_ptr<HelperJob::State> state) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            // Detached and never stopped: it may still be waiting for work
            // while the process's static objects are destroyed.
            std::thread([this] { serve(); }).detach();
            started_ = true;
        }
        queue_.push_back(std::move(state));
        lock.unlock();
        work_arrived_.notify_one();
    }

    // Takes every job still queued back, if `state` is among them, so that
    // the caller can run them itself in the order given; `running` is then
    // the job that the helper is still busy with, which comes before them
    // all. Nothing is taken once the helper has started `state`. The jobs
    // after `state` go too: a later job of the same caller must not start
    // here while an earlier one runs there.
    std::deque<std::shared_ptr<HelperJob::State>> take_back(const HelperJob::State* state,
                                                            std::shared_ptr<HelperJob::State>& running) {
        std::lock_guard lock(mutex_);
        if (std::none_of(queue_.begin(), queue_.end(), [&](const auto& q) { return q.get() == state; })) return {};
        running = running_;
        return std::exchange(queue_, {});
    }

private:
    void serve() {
        is_helper_thread = true;
        for (;;) {
            std::shared_ptr<HelperJob::State> next;
            {
                std::unique_lock lock(mutex_);
                work_arrived_.wait(lock, [&] { return !queue_.empty(); });
                next = std::move(queue_.front());
                queue_.pop_front();
                running_ = next;
            }
            next->run();
            std::lock_guard lock(mutex_);
            running_.reset();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_arrived_;
    std::deque<std::shared_ptr<HelperJob::State>> queue_;
    std::shared_ptr<HelperJob::State> running_;
    bool started_ = false;
};

Helper& helper() {
    // Never destroyed, as its thread is never stopped.
    static Helper* const instance = new Helper;
    return *instance;
}

}  // namespace

HelperJob::HelperJob(std::function<void()> job) : state_(std::make_shared<State>()) {
    state_->job = std::move(job);
    if (is_helper_thread || jobs_kept_here > 0) {
        state_->run();
    } else {
        helper().post(state_);
    }
}

HelperJob::~HelperJob() { finish(); }

HelperJobsKeptHere::HelperJobsKeptHere() { ++jobs_kept_here; }
HelperJobsKeptHere::~HelperJobsKeptHere() { --jobs_kept_here; }

void HelperJob::wait() {
    finish();
    std::lock_guard lock(state_->mutex);
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

void HelperJob::finish() {
    // Not started yet: the helper is busy, or has not been given a core.
    // Doing the work here costs no more than waiting for it would.
    std::shared_ptr<State> running;
    const auto taken = helper().take_back(state_.get(), running);
    if (!taken.empty()) {
        if (running) running->wait_done();
        for (const auto& job : taken) job->run();
    }
    state_->wait_done();
}

}  // namespace tallyslip
