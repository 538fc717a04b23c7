#pragma once

// Widgets belong to the event-loop thread. Other threads (the relay's
// receive thread, the sign-in listener, the printing worker) hand their
// widget changes over, and wait for them unless they only show something;
// the event-loop thread never waits for those threads.

#include <QObject>
#include <QPointer>

#include <functional>
#include <stdexcept>

namespace tallyslip::gui {

// The widget a handed-over step was meant for is gone.
class WidgetGoneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `work` on the application's event-loop thread while the calling
// thread waits, and passes its failure on to the caller. On the event-loop
// thread itself it simply runs. When `target` has been destroyed by the time
// the step would start, or the event loop drops the step, nothing runs and
// WidgetGoneError names `what`.
void run_on_event_loop(const QPointer<QObject>& target, const char* what, const std::function<void()>& work);

// Hands `work`, which only shows something, over to the event-loop thread
// and returns at once; the steps one thread hands over run in the order
// given. When `target` has been destroyed by the time the step would start,
// nothing runs and that is logged (INFO, as WidgetGoneError words it); a
// failure of the step is logged as an error.
void post_to_event_loop(const QPointer<QObject>& target, const char* what, std::function<void()> work);

}  // namespace tallyslip::gui
