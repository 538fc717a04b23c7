#pragma once

// Waiting in a test that runs on the event-loop thread: the loop keeps
// turning meanwhile, so steps that other threads hand to it get done.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace tallyslip::testing {

// Turns the event loop until `done()` holds; false when it still does not
// after `limit`. The limit only keeps a fault from hanging the run.
template <typename Predicate>
bool wait_until(Predicate&& done, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Sleeps in the event loop, so a step that another thread hands over
    // runs at once; the timer only makes sure `done` is looked at often.
    QTimer tick;
    tick.start(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // What deleteLater() asked for, as the event loop itself would do.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Turns the event loop for `span`, for checks that something does NOT
// happen once the steps that could make it happen have been given time.
inline void keep_turning(std::chrono::milliseconds span) {
    wait_until([] { return false; }, span);
}

// Runs `body` on a thread of its own (as a listener or receive thread
// would) while the event loop turns; gives back what it threw, as text ("" when
// nothing).
template <typename Body>
std::string on_other_thread(Body body) {
    std::atomic<bool> done{false};
    std::string failure;
    std::thread t([&] {
        try {
            body();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    const bool finished = wait_until([&] { return done.load(); });
    t.join();
    return finished ? failure : "the thread did not finish";
}

}  // namespace tallyslip::testing
