// Handing a step to the event-loop thread: the asking thread waits, gets the
// step's failure back, and fails cleanly when the window is gone; or, for
// what only shows, it goes on at once and the steps run in order.

#include <QLabel>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/common/gui_logger.hpp"
#include "gui/live/event_loop_call.hpp"
#include "tallyslip/system/log.hpp"
#include "support/qt_wait.hpp"

using namespace tallyslip::gui;
using namespace tallyslip::testing;

namespace {

// Stores each log record as its level name, a space and the message, so a test can compare whole
// lines such as "ERROR no such image".
class Records : public tallyslip::LogHandler {
public:
    void emit(const tallyslip::LogRecord& record) override {
        lines.push_back(std::string(tallyslip::level_name(record.level)) + " " + record.message);
    }
    std::vector<std::string> lines;
};

}  // namespace

// The test slots run on the event loop's own thread. Where a second thread has to ask,
// on_other_thread provides it and returns the text of what was thrown there, or an empty string if
// nothing was.
class TestEventLoopCall : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runs_on_the_event_loop_thread_while_the_caller_waits() {
        QLabel label;
        QPointer<QObject> target(&label);
        QThread* ran_on = nullptr;
        bool after = false;
        std::string failure = on_other_thread([&] {
            run_on_event_loop(target, "set the label", [&] {
                ran_on = QThread::currentThread();
                label.setText("Printing order 1...");
            });
            // The step is complete when the call returns.
            after = label.text() == "Printing order 1...";
        });
        QCOMPARE(failure, std::string());
        // This slot is itself on the event loop's thread, so the current thread here is the one
        // the step must have used.
        QCOMPARE(ran_on, QThread::currentThread());
        QVERIFY(after);
    }

    void the_steps_failure_reaches_the_caller() {
        QLabel label;
        QPointer<QObject> target(&label);
        std::string failure = on_other_thread(
            [&] { run_on_event_loop(target, "show the preview", [] { throw std::runtime_error("no such image"); }); });
        QCOMPARE(failure, std::string("no such image"));
    }

    void a_destroyed_window_fails_the_step() {
        auto label = std::make_unique<QLabel>();
        QPointer<QObject> target(label.get());
        // Destroying the label nulls the QPointer, so the target is already gone when the call is
        // made.
        label.reset();
        bool ran = false;
        std::string failure = on_other_thread([&] { run_on_event_loop(target, "set the label", [&] { ran = true; }); });
        // The step's description is built into the message, so it has to read well after "cannot".
        QCOMPARE(failure, std::string("cannot set the label: the window has been closed"));
        QVERIFY(!ran);
    }

    void posted_steps_run_later_in_order_and_gone_windows_are_logged() {
        init_gui_logger();
        auto records = std::make_shared<Records>();
        gui_logger().add_handler(records);
        QLabel label;
        auto gone = std::make_unique<QLabel>();
        // Both pointers are taken while their labels live; the reset below then nulls only
        // gone_target.
        const QPointer<QObject> target(&label), gone_target(gone.get());
        gone.reset();
        std::vector<std::string> ran;
        // Posted from a thread while this one, the event loop's, is held
        // in join(): the poster cannot have waited for any step.
        std::thread poster([&] {
            post_to_event_loop(target, "show the printing text", [&] { ran.push_back("text"); });
            post_to_event_loop(gone_target, "show the preview", [&] { ran.push_back("gone"); });
            // Nobody waits for this step, so its exception can only end up in the log, and the
            // step after it must still run.
            post_to_event_loop(target, "show the preview", [&] { throw std::runtime_error("no such image"); });
            post_to_event_loop(target, "show Waiting...", [&] { ran.push_back("waiting"); });
        });
        poster.join();
        // The event loop has not turned since the posting, so no step can have run yet.
        QVERIFY(ran.empty());
        // Of four steps two add an entry: one has no window and one throws. "waiting" was posted
        // last, so once it is there the failure before it has been logged too.
        QVERIFY(wait_until([&] { return ran.size() == 2; }));
        QCOMPARE(ran, (std::vector<std::string>{"text", "waiting"}));
        gui_logger().remove_handler(records);
        QCOMPARE(records->lines, (std::vector<std::string>{"INFO cannot show the preview: the window has been closed",
                                                           "ERROR no such image"}));
    }

    void on_the_event_loop_thread_it_runs_directly() {
        QLabel label;
        QPointer<QObject> target(&label);
        // Queuing the step and waiting for it here would block the very thread that has to run it.
        run_on_event_loop(target, "set the label", [&] { label.setText("Waiting..."); });
        QCOMPARE(label.text(), QString("Waiting..."));
        // Clearing the pointer looks the same to the call as a destroyed window, though the label
        // still exists. With no second thread between, the exception's type can be checked, not
        // just its text.
        target.clear();
        QVERIFY_THROWS_EXCEPTION(WidgetGoneError, run_on_event_loop(target, "set the label", [] {}));
    }
};

QTEST_MAIN(TestEventLoopCall)
#include "test_event_loop_call.moc"
