// The main window's status line: each case a status and the line and
// tooltip it makes. Each thing is said once; the line stays short, the
// tooltip holds everything whole.

#include <QtTest>

#include <chrono>
#include <string>

#include "gui/main_window/status_line.hpp"
#include "support/gui_test_env.hpp"

using namespace tallyslip;
using namespace tallyslip::gui;
using namespace std::chrono_literals;

namespace {

// Fields not set here keep their defaults, so a case adds just what it is about. With the counts
// alone the expected text is "Printer ready", as the first row shows.
PrintingStatus counted(int printed_today, int waiting) {
    PrintingStatus s;
    s.printed_today = printed_today;
    s.waiting = waiting;
    return s;
}

// Plain ASCII, so in this text a byte is a character. It is longer than the 60 characters the line
// keeps: the cut falls right after "No route", and the tooltip still has the rest.
const std::string LONG_CAUSE = "cannot connect to the printer at 192.168.0.77:9100: No route to host (after 3 tries)";

}  // namespace

// Lets the data table carry a DesktopStatus as a Qt metatype. The macro specialises a Qt template,
// so it has to stand at global scope with the full type name, outside the unnamed namespace.
Q_DECLARE_METATYPE(tallyslip::gui::DesktopStatus)

class StatusLineTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with line_and_tooltip() by the _data suffix and runs that slot once for
    // each row added here. Rename both together.
    void line_and_tooltip_data() {
        // Name and type of a column must match its QFETCH below, and each row streams its values
        // in this order.
        QTest::addColumn<DesktopStatus>("status");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("tooltip");

        // The empty second member means no connection text, so that part is left out altogether.
        // Parts are joined by " · " in the line and by a line feed in the tooltip.
        QTest::newRow("nothing printed yet")
            << DesktopStatus{counted(0, 0), {}} << "Printer ready · 0 printed today, 0 waiting"
            << "Printer ready\n0 printed today, 0 waiting";
        {
            PrintingStatus s = counted(9, 21);
            s.printer = PrinterState::PaperOut;
            // A next try is set, yet neither expected text mentions it: paper out is reported
            // without a countdown.
            s.next_try = 2s;
            // Today's "— 21 orders waiting · 9 printed today, 21 waiting" said the count twice.
            QTest::newRow("paper out") << DesktopStatus{s, {}} << "Printer: paper out · 9 printed today, 21 waiting"
                                       << "Printer: paper out\n9 printed today, 21 waiting";
        }
        {
            PrintingStatus s = counted(0, 3);
            s.failure = LONG_CAUSE;
            s.failed_receipt = "receipt 2 (order ORD-1)";
            s.next_try = 8s;
            QTest::newRow("printer not reachable, long cause")
                << DesktopStatus{s, {}}
                << QString::fromStdString(
                       "Printer not reachable: " + LONG_CAUSE.substr(0, 60) +
                       "\u2026 — receipt 2 (order ORD-1) waiting, next try in 8 s · 0 printed today, 3 waiting")
                << QString::fromStdString(
                       "Printer not reachable: " + LONG_CAUSE +
                       " — receipt 2 (order ORD-1) waiting, next try in 8 s\n0 printed today, 3 waiting");
        }
        {
            PrintingStatus s = counted(4, 0);
            // A queue failure with unsaved orders gives the "cannot be saved" wording with the
            // number held in memory. The next case leaves unsaved alone and gets "cannot be
            // written" with the retry time instead.
            s.queue_failure = "database is locked";
            s.unsaved = 2;
            QTest::newRow("orders kept in memory")
                << DesktopStatus{s, {}}
                << "Orders cannot be saved: database is locked — 2 kept in memory; free disk space or mend the order "
                   "queue's folder · 4 printed today, 0 waiting"
                << "Orders cannot be saved: database is locked — 2 kept in memory; free disk space or mend the order "
                   "queue's folder\n4 printed today, 0 waiting";
        }
        {
            PrintingStatus s = counted(1, 1);
            s.queue_failure = "disk I/O error";
            s.next_try = 4s;
            QTest::newRow("queue cannot be written")
                << DesktopStatus{s, {}}
                << "Order queue cannot be written: disk I/O error — next try in 4 s · "
                   "1 printed today, 1 waiting"
                << "Order queue cannot be written: disk I/O error — next try in 4 s\n"
                   "1 printed today, 1 waiting";
        }
        {
            PrintingStatus s = counted(5, 0);
            s.printer = PrinterState::Ready;
            s.unprintable = 2;
            // The reason appears in the tooltip alone; the line gives just the count, 2. The
            // connection text goes between the printer state and the counts.
            s.last_unprintable = "order 7 in the queue: missing key 'items'";
            QTest::newRow("orders that could not be printed, with the connection")
                << DesktopStatus{s, std::string("Reconnecting in 4 s (attempt 2)")}
                << "Printer ready · Reconnecting in 4 s (attempt 2) · 5 printed today, 0 waiting · 2 orders could not "
                   "be printed — see Orders\u2026"
                << "Printer ready\nReconnecting in 4 s (attempt 2)\n5 printed today, 0 waiting\n2 orders could not be "
                   "printed: order 7 in the queue: missing key 'items' — see Orders\u2026";
        }
    }
    void line_and_tooltip() {
        QFETCH(DesktopStatus, status);
        QFETCH(QString, line);
        QFETCH(QString, tooltip);
        const StatusLine made = status_line(status);
        QCOMPARE(QString::fromStdString(made.text), line);
        QCOMPARE(QString::fromStdString(made.tooltip), tooltip);
    }

    // A cause of Korean text is cut between characters, never inside one.
    void a_korean_cause_is_cut_between_characters() {
        PrintingStatus s = counted(0, 1);
        std::string cause;
        // Each of these characters takes three bytes in UTF-8, 240 in all. A limit counted in
        // bytes would keep 20 of them, where the check below wants 60 and then the ellipsis.
        for (int i = 0; i < 80; ++i) cause += "가";
        s.failure = cause;
        const QString line = QString::fromStdString(status_line({s, {}}).text);
        QVERIFY(line.startsWith("Printer not reachable: " + QString(60, QChar(0xAC00)) + QChar(0x2026)));
    }
};

TALLYSLIP_QTEST_MAIN(StatusLineTest)
#include "test_status_line.moc"
