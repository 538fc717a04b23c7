/*
 * Runs posted jobs one after another on a single detached thread that starts with the first post.
 * A HelperJob and the queue share one State, which lives until both have let go of it. The thread
 * records the outcome there under the state's mutex, and wait() and the destructor block until it
 * is in. A job created on the helper thread itself runs at once inside the constructor: queued
 * instead, it would be waited for by the only thread that could run it.
 */
#include "tallyslip/helper_thread.hpp"

#include <condition_variable>
#include <cstdlib>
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

    void run() noexcept {
        std::exception_ptr caught;
        try {
            job();
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is carried
            // to wait().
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

class Helper {
public:
    void post(std::shared_ptr<HelperJob::State> state) {
        std::unique_lock lock(mutex_);
        if (!started_) {
            // Detached and never stopped: it may still be waiting for work
            // while the process's static objects are destroyed.
            std::thread([this] { serve(); }).detach();
            // Set once the thread exists: if starting it throws, nothing is queued and the next
            // post tries again.
            started_ = true;
        }
        queue_.push_back(std::move(state));
        lock.unlock();
        work_arrived_.notify_one();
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
            }
            // Runs with mutex_ released, so other threads can post meanwhile.
            next->run();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_arrived_;
    std::deque<std::shared_ptr<HelperJob::State>> queue_;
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
    if (is_helper_thread) {
        state_->run();
    } else {
        helper().post(state_);
    }
}

// Blocks even without a wait(), since the job may refer to the poster's locals; a failure nobody
// collected is dropped.
HelperJob::~HelperJob() {
    std::unique_lock lock(state_->mutex);
    state_->done_changed.wait(lock, [&] { return state_->done; });
}

void HelperJob::wait() {
    std::unique_lock lock(state_->mutex);
    state_->done_changed.wait(lock, [&] { return state_->done; });
    // The exchange empties `failure`, so a second wait() returns normally.
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
}

bool on_helper_thread() { return is_helper_thread; }

}  // namespace tallyslip
