#pragma once

// Work for the Orders window that may wait for the queue's database (for
// seconds when another program writes it) is done on a thread of the
// global pool, never on the event loop; what it gives is handed back.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace tallyslip::gui {

// Runs `work` on a thread of the global pool (which the application waits
// for as it ends) and hands what it gives, or its failure, to `done` or
// `failed` on the event loop, unless `owner` is gone by then.
template <typename Result>
void off_the_event_loop(QPointer<QObject> owner, std::function<Result()> work, std::function<void(Result)> done,
                        std::function<void(std::exception_ptr)> failed) {
    QThreadPool::globalInstance()->start(
        [owner, work = std::move(work), done = std::move(done), failed = std::move(failed)] {
            std::optional<Result> result;
            std::exception_ptr failure;
            try {
                result = work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Handed to the application, which outlives `owner`: `owner` may
            // be destroyed on the event loop meanwhile.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [owner, result = std::move(result), failure, done, failed]() mutable {
                    if (!owner) return;
                    if (failure) failed(failure);
                    else done(std::move(*result));
                },
                Qt::QueuedConnection);
        });
}

}  // namespace tallyslip::gui
