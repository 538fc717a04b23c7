/*
 * Moves work onto the thread of the application object, either waiting for it or queuing it. Both
 * ways end in run_guarded(), which checks the target on that thread just before the work starts.
 * The waiting form carries an exception back to the caller; the queued form has no caller left to
 * tell, so it logs.
 */
#include "gui/live/event_loop_call.hpp"

#include <QCoreApplication>
#include <QThread>

#include <exception>
#include <string>
#include <utility>

#include "gui/common/gui_logger.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {
namespace {

void run_guarded(const QPointer<QObject>& target, const char* what, const std::function<void()>& work) {
    if (!target) throw WidgetGoneError(std::string("cannot ") + what + ": the window has been closed");
    work();
}

}  // namespace

void run_on_event_loop(const QPointer<QObject>& target, const char* what, const std::function<void()>& work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw WidgetGoneError(std::string("cannot ") + what + ": the application has ended");
    // A blocking queued call to one's own thread would deadlock, so the work runs directly here.
    if (QThread::currentThread() == app->thread()) {
        run_guarded(target, what, work);
        return;
    }
    // The step writes these locals by reference, which works because this thread stays blocked
    // until the step has finished or been dropped.
    bool ran = false;
    std::exception_ptr failure;
    // The application object, not the target, receives the step: a queued
    // step whose receiver is deleted would be dropped unseen.
    QMetaObject::invokeMethod(
        app,
        [&] {
            ran = true;
            try {
                run_guarded(target, what, work);
            } catch (...) {
                // Kept for the waiting thread, as an exception must not escape into Qt's event
                // loop.
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (!ran) throw WidgetGoneError(std::string("cannot ") + what + ": the event loop has ended");
    if (failure) std::rethrow_exception(failure);
}

void post_to_event_loop(const QPointer<QObject>& target, const char* what, std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // nothing left to show anything on
    // The target and the work are copied or moved into the step, but `what` is kept as a bare
    // pointer, so its text must outlive the queued call; a string literal does.
    QMetaObject::invokeMethod(
        app,
        [target, what, work = std::move(work)] {
            try {
                run_guarded(target, what, work);
            } catch (const WidgetGoneError& e) {
                gui_logger().info(e.what());
            } catch (...) {
                gui_logger().error(failure_message(std::current_exception()), std::current_exception());
            }
        },
        Qt::QueuedConnection);
}

}  // namespace tallyslip::gui
