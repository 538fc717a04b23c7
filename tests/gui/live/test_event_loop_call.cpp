// Handing a step to the event-loop thread: the asking thread waits, gets the
// step's failure back, and fails cleanly when the window is gone.

#include <QLabel>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "gui/live/event_loop_call.hpp"
#include "support/qt_wait.hpp"

using namespace tallyslip::gui;
using namespace tallyslip::testing;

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
        label.reset();
        bool ran = false;
        std::string failure =
            on_other_thread([&] { run_on_event_loop(target, "set the label", [&] { ran = true; }); });
        QCOMPARE(failure, std::string("cannot set the label: the window has been closed"));
        QVERIFY(!ran);
    }

    void on_the_event_loop_thread_it_runs_directly() {
        QLabel label;
        QPointer<QObject> target(&label);
        run_on_event_loop(target, "set the label", [&] { label.setText("Waiting..."); });
        QCOMPARE(label.text(), QString("Waiting..."));
        target.clear();
        QVERIFY_THROWS_EXCEPTION(WidgetGoneError, run_on_event_loop(target, "set the label", [] {}));
    }
};

QTEST_MAIN(TestEventLoopCall)
#include "test_event_loop_call.moc"
