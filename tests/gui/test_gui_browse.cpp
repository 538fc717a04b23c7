// Next, Prev and Print over the five sample orders: which receipt the
// preview shows, what From and To hold, which numbers are printed, and a
// print run on the virtual printer over loopback.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <fstream>

#include "gui/main_window/app.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "support/qt_wait.hpp"
#include "support/gui_test_env.hpp"
#include "support/gui_test_util.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "printer/test_printing_support.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using Shown = gui::ScriptedDialogs::Shown;

namespace {

// Holds five orders, so positions run from 0 to 4 and loading it leaves To at 5. The expected
// positions and numbers in the tables below depend on that count.
fs::path five() { return test_data("sample/five.vendora"); }

// What a step should show: the order at `position` with `number`; or
// position -1 for "the preview did not change".
struct Expect {
    int position;
    long long number;
};

}  // namespace

// Each case drives a real App window by mouse clicks or direct calls, then checks four things: the
// pixels of the preview, the texts of From and To, the dialogs that were asked for, and the lines
// added to the log. An order has a position, counted from 0 in the file, and a number, printed on
// its receipt. The two are checked separately because they part ways once From is zero or
// negative.
class GuiBrowse : public QObject {
    Q_OBJECT
    gui::ScriptedDialogs& dialogs() { return gui_test_env().dialogs(); }
    // Lives as long as the test object, so the cases share one folder and a file written by one
    // case is still there for the next. Qt removes the folder when the object is destroyed.
    QTemporaryDir scratch_;
    fs::path scratch() const { return scratch_.path().toStdString(); }

    // Gives a window with the sample loaded and From at 1, To at 5. The list of shown dialogs is
    // emptied after loading, so a case counts only the dialogs its own clicks bring up.
    std::unique_ptr<gui::App> opened() {
        auto app = std::make_unique<gui::App>(1106);
        app->receive_file(five().string());
        dialogs().clear_shown();
        return app;
    }

    // With a position below 0 the preview must still equal `before`, and `number` is ignored.
    // Otherwise `before` is ignored, so callers may pass an empty image. A failed check returns
    // from this helper only: the case is marked as failed, but its remaining lines still run.
    void check_preview(const RgbImage& before, int position, long long number) {
        if (position < 0) {
            QVERIFY(same_pixels(shown_preview(), before));
        } else {
            // The expected image is rendered afresh from the order at `position` with `number` on
            // it, so the right order under a wrong number fails as well.
            QVERIFY2(same_pixels(shown_preview(), expected_preview(five(), position, number, 860, scratch())),
                     qPrintable(QString("expected order %1 as number %2").arg(position).arg(number)));
        }
    }

private Q_SLOTS:
    // The default printer set here refuses connections. A case that needs pages starts a
    // VirtualPrinterProcess and sets its address before clicking Print.
    void init() {
        dialogs().reset();
        gui_test_env().set_printer();
    }
    // Each case prints to a printer of its own through a worker of its own.
    void cleanup() { gui::test_hooks::reset_printing(); }

    // ---- Next and Prev ----

    void steps_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("position");  // -1: nothing shown
        QTest::addColumn<long long>("number");
        QTest::addColumn<QString>("from_after");
        // Next shows number From + 1, which is the order at position From: 1 leads to number 2 at
        // position 1. When there is no such order, From keeps its text.
        QTest::newRow("Next from 1") << "Next"
                                     << "1" << 1 << 2LL << "2";
        QTest::newRow("Next from 4") << "Next"
                                     << "4" << 4 << 5LL << "5";
        QTest::newRow("Next from count") << "Next"
                                         << "5" << -1 << 0LL << "5";
        QTest::newRow("Next beyond count") << "Next"
                                           << "9" << -1 << 0LL << "9";
        QTest::newRow("Next from 0") << "Next"
                                     << "0" << 0 << 1LL << "1";
        // A negative position counts back from the end. From -1 gives number 0 and position -1,
        // which is the last of five orders, position 4.
        QTest::newRow("Next from -1: last, numbered 0") << "Next"
                                                        << "-1" << 4 << 0LL << "0";
        QTest::newRow("Next from -5: first") << "Next"
                                             << "-5" << 0 << -4LL << "-4";
        // With five orders the lowest position that exists is -5, the first order. Position -6
        // lies before it, so nothing moves.
        QTest::newRow("Next from -6: no order") << "Next"
                                                << "-6" << -1 << 0LL << "-6";
        // Spaces, a tab and a plus sign around the digits are accepted, and From is rewritten as
        // the plain new number: " +2\t" becomes "3".
        QTest::newRow("Next, spaces and sign") << "Next"
                                               << " +2\t" << 2 << 3LL << "3";
        QTest::newRow("Next, not a number") << "Next"
                                            << "abc" << -1 << 0LL << "abc";
        QTest::newRow("Next, empty") << "Next"
                                     << "" << -1 << 0LL << "";
        // The whole text has to be an integer. "2.0" is not cut down to 2 but treated like "abc".
        QTest::newRow("Next, decimal") << "Next"
                                       << "2.0" << -1 << 0LL << "2.0";
        QTest::newRow("Prev from 2") << "Prev"
                                     << "2" << 0 << 1LL << "1";
        // Unlike Next, Prev does not wrap round to the end: from 1, 0 or -3 it leaves everything
        // as it was.
        QTest::newRow("Prev from 1") << "Prev"
                                     << "1" << -1 << 0LL << "1";
        QTest::newRow("Prev from 0") << "Prev"
                                     << "0" << -1 << 0LL << "0";
        QTest::newRow("Prev from -3") << "Prev"
                                      << "-3" << -1 << 0LL << "-3";
        // Prev shows number From - 1, so 6 still reaches number 5 at position 4. From 7 it would
        // need number 6, which five orders do not have.
        QTest::newRow("Prev from count + 1: last") << "Prev"
                                                   << "6" << 4 << 5LL << "5";
        QTest::newRow("Prev from count + 2: no order") << "Prev"
                                                       << "7" << -1 << 0LL << "7";
        QTest::newRow("Prev, not a number") << "Prev"
                                            << "x1" << -1 << 0LL << "x1";
    }
    void steps() {
        QFETCH(QString, button);
        QFETCH(QString, from);
        QFETCH(int, position);
        QFETCH(long long, number);
        QFETCH(QString, from_after);
        auto app = opened();
        // Taken before the click, because the rows with position -1 compare the preview with this
        // image.
        const RgbImage before = shown_preview();
        app->from_entry()->setText(from);
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(button == "Next" ? app->next_button() : app->prev_button(), Qt::LeftButton);
        check_preview(before, position, number);
        QCOMPARE(app->from_entry()->text(), from_after);
        // Stepping moves From only; To keeps the 5 it got from loading.
        QCOMPARE(app->to_entry()->text(), QString("5"));
        // One line is logged for each receipt rendered by a step. A step that finds no order must
        // not render at all, so it logs none.
        QCOMPARE(log.with_prefix("WARNING - Image created: ").size(), size_t(position < 0 ? 0 : 1));
        // A new preview has to replace the old label; a second label would mean that they pile up
        // in the window.
        QCOMPARE(preview_labels(*app).size(), 1);
        QVERIFY(dialogs().shown().empty());
    }

    // The actions themselves catch nothing; the buttons stop them quietly.
    void actions_fail_where_the_fault_arises() {
        // The methods are called directly here, since a click would swallow the exception. Text
        // that is no number raises invalid_argument, while a number that leads to no order raises
        // out_of_range. print() throws before it asks, which is why no dialog has been shown at
        // the end.
        auto app = opened();
        app->from_entry()->setText("abc");
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, app->next());
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, app->prev());
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, app->print());
        app->from_entry()->setText("-6");
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, app->next());
        QVERIFY(dialogs().shown().empty());
    }

    void nothing_loaded_buttons_do_nothing() {
        gui::App app(1106);
        const QLabel* placeholder = app.image_label();
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(app.next_button(), Qt::LeftButton);
        QTest::mouseClick(app.prev_button(), Qt::LeftButton);
        QTest::mouseClick(app.print_button(), Qt::LeftButton);  // empty fields: no question
        QVERIFY(dialogs().shown().empty());
        // With numbers in both fields Print asks even though no orders are loaded. The answer is
        // yes, so what follows shows that the run itself has nothing to print and leaves the
        // placeholder label in place.
        app.from_entry()->setText("1");
        app.to_entry()->setText("3");
        dialogs().set_next_answer(true);
        QTest::mouseClick(app.print_button(), Qt::LeftButton);
        QCOMPARE(dialogs().shown().size(), size_t(1));
        QCOMPARE(app.image_label(), placeholder);
        QVERIFY(log.with_prefix("INFO - Printing order").empty());
        QVERIFY(log.with_prefix("WARNING - Image created").empty());
    }

    // ---- Print ----

    void print_ranges_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QList<int>>("numbers");  // printed, in order
        QTest::addColumn<int>("last_position");   // shown at the end; -1: unchanged
        // The rows follow a half-open range of positions, from From - 1 up to but not including
        // To, where negative ends count from the back and ends outside the file are clipped. 1 to
        // -1 covers positions 0 to 3, the first four orders. Numbers start at From and go up by
        // one for each receipt.
        QTest::newRow("1 to 5") << "1"
                                << "5" << QList<int>{1, 2, 3, 4, 5} << 4;
        QTest::newRow("2 to 3") << "2"
                                << "3" << QList<int>{2, 3} << 2;
        QTest::newRow("3 to 2: nothing") << "3"
                                         << "2" << QList<int>{} << -1;
        QTest::newRow("4 to 99: up to the last") << "4"
                                                 << "99" << QList<int>{4, 5} << 4;
        // From 0 starts at position -1, the last order, and the range ends at 5, so a single
        // receipt comes out, numbered 0.
        QTest::newRow("0 to 5: the last, numbered 0") << "0"
                                                      << "5" << QList<int>{0} << 4;
        QTest::newRow("1 to -1: all but the last") << "1"
                                                   << "-1" << QList<int>{1, 2, 3, 4} << 3;
        QTest::newRow("-1 to 5: last two") << "-1"
                                           << "5" << QList<int>{-1, 0} << 4;
        // The start, position -10, is clipped to the first order, but numbering still begins at
        // From: positions 0 and 1 are printed as -9 and -8.
        QTest::newRow("-9 to 2: start before the first") << "-9"
                                                         << "2" << QList<int>{-9, -8} << 1;
        QTest::newRow("6 to 9: beyond the end") << "6"
                                                << "9" << QList<int>{} << -1;
        QTest::newRow("spaces around") << " 5 "
                                       << "\t5" << QList<int>{5} << 4;
    }
    void print_ranges() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QList<int>, numbers);
        QFETCH(int, last_position);
        // Declared before the window, so the window is destroyed first and the printer is still
        // there while it goes.
        VirtualPrinterProcess printer;
        gui_test_env().set_printer(printer.address());
        auto app = opened();
        const RgbImage before = shown_preview();
        app->from_entry()->setText(from);
        app->to_entry()->setText(to);
        dialogs().set_next_answer(true);
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(app->print_button(), Qt::LeftButton);

        // The question shows the parsed numbers and not the typed texts: " 5 " and "\t5" both
        // appear as 5. It is asked for an empty range such as 3 to 2 as well.
        const QString a = QString::number(from.trimmed().toLongLong());
        const QString b = QString::number(to.trimmed().toLongLong());
        QCOMPARE(dialogs().shown().size(), size_t(1));
        QCOMPARE(dialogs().shown().front(),
                 (Shown{"question", "Confirmation",
                        a + QStringLiteral("부터 ") + b + QStringLiteral("까지 출력하시겠습니까?")}));
        // The run prints while the window goes on.
        QVERIFY(wait_until([&] { return printer.pages_cut() == static_cast<int>(numbers.size()); }));
        std::vector<std::string> printed;
        for (int n : numbers) printed.push_back("INFO - Printing order " + std::to_string(n) + "...");
        // The whole list is compared, so a missing, repeated or misplaced receipt fails the case.
        QCOMPARE(log.with_prefix("INFO - Printing order "), printed);
        // back() must not be called on an empty list. The 0 used instead has no effect, because
        // rows without numbers have position -1.
        check_preview(before, last_position, numbers.empty() ? 0 : numbers.back());
        // From and To keep their texts.
        QCOMPARE(app->from_entry()->text(), from);
        QCOMPARE(app->to_entry()->text(), to);
        QCOMPARE(count_of(log.text(), "Failed to print image: "), size_t(0));
    }

    // A printer that cannot be reached holds the run: its first receipt is
    // tried again and again, the log and the status line name that receipt
    // and its order, and the receipts behind it wait their turn.
    void print_run_waits_for_a_printer_that_refuses() {
        auto app = opened();  // the refusing printer of init()
        app->from_entry()->setText("2");
        app->to_entry()->setText("4");
        dialogs().set_next_answer(true);
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(app->print_button(), Qt::LeftButton);
        // A second failure shows that the run tries again instead of giving up after the first.
        QVERIFY(wait_until([&] { return count_of(log.text(), "Failed to print image: ") >= 2; }));
        const std::string failed =
            "Failed to print image: receipt 2 (order ORD-20240501-0004): cannot connect to the "
            "printer at ";
        // The longer text begins with the shorter one, so equal counts mean that every failure
        // logged names receipt 2 and none names a later one.
        QCOMPARE(count_of(log.text(), failed), count_of(log.text(), "Failed to print image: "));
        QVERIFY(log.with_prefix("INFO - Printing order 3").empty());
        QVERIFY(wait_until([&] {
            return app->printing_status_label()->text().contains(
                QStringLiteral("receipt 2 (order ORD-20240501-0004) waiting"));
        }));
        // The receipt being tried still counts as waiting, so 2, 3 and 4 make three.
        QCOMPARE(gui::desktop_printing().worker().status().waiting, 3);
    }

    // A receipt that cannot be made ends the run at its turn, even when it
    // was rendered while the receipt before it was still at a printer that
    // refused it: that receipt prints once the printer is back, and only
    // those after the unmade one are not made.
    void print_run_stops_at_a_receipt_that_cannot_be_made() {
        // The middle order has nothing but an orderId, so its receipt cannot be made. A good order
        // on each side shows that the one before it is printed and the one after it is not.
        const Value sample = load_order_file(five().string());
        Object bad;
        bad.set("orderId", Value("BAD-2"));
        const fs::path file = scratch() / "three.vendora";
        std::ofstream(file) << to_json(Value(Array{sample.as_array()[0], Value(std::move(bad)), sample.as_array()[1]}));
        auto app = std::make_unique<gui::App>(1106);
        app->receive_file(file.string());
        dialogs().clear_shown();
        app->from_entry()->setText("1");
        app->to_entry()->setText("3");
        dialogs().set_next_answer(true);
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(app->print_button(), Qt::LeftButton);  // to the refusing printer of init()
        // The printer is changed only after receipt 1 has failed once, so the run is certain to be
        // held at the refusing printer when the new one appears.
        QVERIFY(wait_until([&] { return count_of(log.text(), "Failed to print image: receipt 1 ") >= 1; }));
        VirtualPrinterProcess printer;
        gui_test_env().set_printer(printer.address());
        gui::desktop_printing().worker().retry_now();
        // One page alone would not show that the run is over. Waiting at 0 shows that receipts 2
        // and 3 have been dropped rather than held for another try.
        QVERIFY2(wait_until([&] {
                     return printer.pages_cut() == 1 && gui::desktop_printing().worker().status().waiting == 0;
                 }),
                 log.text().c_str());
        // The line is written once per attempt: first at the refusing printer, then at the working
        // one. Orders 2 and 3 never get that far.
        QCOMPARE(log.with_prefix("INFO - Printing order "),
                 (std::vector<std::string>{"INFO - Printing order 1...", "INFO - Printing order 1..."}));
        QCOMPARE(count_of(log.text(), "ERROR - missing key"), size_t(1));
        QCOMPARE(count_of(log.text(), "ERROR - not made: the print run stopped at receipt 2 (order BAD-2)"), size_t(1));
    }

    // The click returns after the question has been answered, so the log and the preview can be
    // checked at once, without waiting.
    void print_answered_no_prints_nothing() {
        auto app = opened();
        const RgbImage before = shown_preview();
        app->to_entry()->setText("2");
        LogWatch log(gui_test_env().log_file());
        QTest::mouseClick(app->print_button(), Qt::LeftButton);  // no answer queued: No
        QCOMPARE(dialogs().shown().size(), size_t(1));
        QVERIFY(log.lines().empty());
        check_preview(before, -1, 0);
    }

    void print_without_numbers_does_not_ask_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("From not a number") << "one"
                                           << "5";
        QTest::newRow("To not a number") << "1"
                                         << "";
        QTest::newRow("From decimal") << "1.0"
                                      << "5";
    }
    void print_without_numbers_does_not_ask() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        auto app = opened();
        app->from_entry()->setText(from);
        app->to_entry()->setText(to);
        // A yes is ready, so the case does not pass merely because a question was declined: the
        // check is that none was asked.
        dialogs().set_next_answer(true);
        QTest::mouseClick(app->print_button(), Qt::LeftButton);
        QVERIFY(dialogs().shown().empty());
    }

    // The run covers 1 to 4 and leaves the preview on order 4, but Print does not touch From. Next
    // therefore goes from 1 to 2, not from 4 to 5.
    void next_goes_on_from_from_after_a_print() {
        VirtualPrinterProcess printer;
        gui_test_env().set_printer(printer.address());
        auto app = opened();
        app->to_entry()->setText("4");
        dialogs().set_next_answer(true);
        QTest::mouseClick(app->print_button(), Qt::LeftButton);
        // Waits for the queue to empty as well as for the pages, so that Next is clicked after the
        // run and not in the middle of it.
        QVERIFY(wait_until(
            [&] { return printer.pages_cut() == 4 && gui::desktop_printing().worker().status().waiting == 0; }));
        QTest::mouseClick(app->next_button(), Qt::LeftButton);
        QCOMPARE(app->from_entry()->text(), QString("2"));
        check_preview(RgbImage(), 1, 2);
    }

    // The pages come out of a real printer connection in order, each the
    // receipt of its order numbered by its position, and the preview ends on
    // the last.
    void print_to_the_virtual_printer() {
        VirtualPrinterProcess printer;
        gui_test_env().set_printer(printer.address());
        auto app = opened();
        app->from_entry()->setText("2");
        app->to_entry()->setText("4");
        dialogs().set_next_answer(true);
        LogWatch log(gui_test_env().log_file());
        // A click on Next waiting at the first flush renders another receipt
        // in the middle of the run; the page printed next is still its own.
        QMetaObject::invokeMethod(
            app.get(), [&] { QTest::mouseClick(app->next_button(), Qt::LeftButton); }, Qt::QueuedConnection);
        QTest::mouseClick(app->print_button(), Qt::LeftButton);

        // The printer numbers its pages from 1 in the order they arrive, so page 1 holds order 2.
        const std::vector<std::string> pages = {"page-0001.png", "page-0002.png", "page-0003.png"};
        QVERIFY(wait_until([&] {
            return printer.pages_cut() == static_cast<int>(pages.size()) &&
                   gui::desktop_printing().worker().status().waiting == 0;
        }));
        QCOMPARE(printer.page_files(), pages);
        const Value orders = load_order_file(five().string());
        // For k = 0 the page must be the order at position 1, numbered 2; for k = 2 it is position
        // 3, numbered 4.
        for (int k = 0; k < 3; ++k) {
            const int position = 1 + k;
            const std::string receipt = create_full_image(order_to_blocks(orders.as_array()[position], position + 1),
                                                          (scratch() / ("r" + std::to_string(k) + ".png")).string());
            const RgbImage page = read_png((printer.out_dir() / pages[k]).string());
            const auto diff = page_differs(page, read_png(receipt));
            QVERIFY2(!diff, diff ? diff->c_str() : "");
        }
        QCOMPARE(log.with_prefix("INFO - Printing order "),
                 (std::vector<std::string>{"INFO - Printing order 2...", "INFO - Printing order 3...",
                                           "INFO - Printing order 4..."}));
        QCOMPARE(count_of(log.text(), "Failed to print image"), size_t(0));
        // The run's last receipt, number 4 at position 3, has to be the one left on screen, not
        // number 3, which the click on Next rendered.
        check_preview(RgbImage(), 3, 4);
        QCOMPARE(log.with_prefix("WARNING - Image created: ").size(), size_t(1));  // Next's
        // Next raised From from 2 to 3 during the run. The pages above still start at order 2, so
        // the run keeps the range it was started with.
        QCOMPARE(app->from_entry()->text(), QString("3"));
        QCOMPARE(app->to_entry()->text(), QString("4"));
        // The run's own receipt file is gone.
        for (const auto& e : fs::directory_iterator(working_folder()))
            QVERIFY2(e.path().filename().string().rfind("print-run-", 0) != 0, e.path().c_str());
    }
};

// The moc output is included below the class because a Q_OBJECT class defined in a .cpp file needs
// its generated code in the same translation unit.
TALLYSLIP_QTEST_MAIN(GuiBrowse)
#include "test_gui_browse.moc"
