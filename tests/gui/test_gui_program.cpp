// The gui program as a whole: its command line as a child process (status,
// output, the start-up lines in the log), and its start-up in-process, where
// a file named on the command line shows its box before the event loop.

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <sstream>
#include <QTimer>
#include <QtTest>

#include "gui/main_window/app.hpp"
#include "gui/main_window/file_menu.hpp"
#include "gui/program/gui_program.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "printer/test_printing_support.hpp"
#include "support/qt_wait.hpp"
#include "support/gui_test_env.hpp"
#include "support/gui_test_util.hpp"
#include "support/process_runner.hpp"
#include "tallyslip/version.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using Shown = gui::ScriptedDialogs::Shown;

namespace {

// The executable that the child-process tests start. The tests further down call run_gui in this
// process instead.
fs::path gui_program() { return TALLYSLIP_GUI_PROGRAM; }

// Used twice: as the first line of the help on standard output, and ahead of each usage error on
// standard error. HELP is built from it, so it has to be defined first.
const std::string USAGE = "usage: gui [-h] [--version] [file]\n";
const std::string HELP = USAGE +
                         "\n"
                         "positional arguments:\n"
                         "  file        Vendora file to open\n"
                         "\n"
                         "options:\n"
                         "  -h, --help  show this help message and exit\n"
                         "  --version   show the program's version number and exit\n";

// run_gui in this process, with the event loop replaced by `loop`.
int run_in_process(std::vector<std::string> args, std::function<int(QApplication&, gui::App&)> loop) {
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave earlier pointers dangling. For one file, argv becomes "gui", the file and a null
    // pointer.
    args.insert(args.begin(), "gui");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The closing null is what a C main expects. It is not counted: argc comes from args, so one
    // file gives 2.
    argv.push_back(nullptr);
    // args and argv are locals that live until run_gui returns, so the raw pointers stay valid
    // through the whole run, the replaced event loop included.
    return gui::run_gui(static_cast<int>(args.size()), argv.data(), {std::move(loop)});
}

}  // namespace

// Two kinds of test share this class. The first group starts the executable and judges status,
// output and log. The second calls run_gui here, where the scripted dialogs can answer and the
// window can be inspected.
class GuiProgram : public QObject {
    Q_OBJECT
    gui::ScriptedDialogs& dialogs() { return gui_test_env().dialogs(); }
    QTemporaryDir scratch_;
    fs::path scratch() const { return scratch_.path().toStdString(); }

private Q_SLOTS:
    void init() { dialogs().reset(); }

    void command_line_data() {
        QTest::addColumn<QStringList>("args");
        // Empty means that the child gets no special argv0; the expected texts then carry the name
        // gui.
        QTest::addColumn<QString>("argv0");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString version = QString("gui ") + VERSION + "\n";
        QTest::newRow("--version") << QStringList{"--version"} << "" << 0 << version << "";
        // A shortened long option is accepted when it fits one option only, and --vers can only
        // mean --version.
        QTest::newRow("prefix of --version") << QStringList{"--vers"} << "" << 0 << version << "";
        // The name printed is the last part of the path the program was started under, without the
        // folders.
        QTest::newRow("started under another name") << QStringList{"--version"} << "/opt/shop/bin/tallyslip-gui" << 0
                                                    << QString("tallyslip-gui ") + VERSION + "\n"
                                                    << "";
        QTest::newRow("--help") << QStringList{"--help"} << "" << 0 << QString::fromStdString(HELP) << "";
        // Help is answered even though a file was named first; the file does not exist and no
        // complaint about it is expected.
        QTest::newRow("-h after a file") << QStringList{"a.vendora", "-h"} << "" << 0 << QString::fromStdString(HELP)
                                         << "";
        // Usage errors end with status 2, leave standard output empty and write the usage line and
        // the reason to standard error.
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "" << 2 << ""
                                        << QString::fromStdString(USAGE) +
                                               "gui: error: unrecognized arguments: --bogus\n";
        // One file is the limit: the first is taken, and the error names just the second.
        QTest::newRow("second file") << QStringList{"a.vendora", "b.vendora"} << "" << 2 << ""
                                     << QString::fromStdString(USAGE) +
                                            "gui: error: unrecognized arguments: b.vendora\n";
        QTest::newRow("value for --version")
            << QStringList{"--version=2"} << "" << 2 << ""
            << QString::fromStdString(USAGE) + "gui: error: argument --version: ignored explicit argument '2'\n";
    }
    void command_line() {
        QFETCH(QStringList, args);
        QFETCH(QString, argv0);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        ProcessOptions opts;
        for (const auto& a : args) opts.args.push_back(a.toStdString());
        if (!argv0.isEmpty()) opts.argv0 = argv0.toStdString();
        // No display at all: the command line is read before the toolkit starts.
        opts.env = {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
        const ProcessResult r = run_process(gui_program(), opts);
        // Checked first, so that a child that never ended is reported as such and not as a wrong
        // status.
        QVERIFY(!r.hung);
        QCOMPARE(r.status, status);
        QCOMPARE(QString::fromStdString(r.out), out);
        QCOMPARE(QString::fromStdString(r.err), err);
    }

    // Every start writes the core's lines, then the desktop logger's two
    // (naming the configured level) and the CA path, even for --version.
    void start_up_lines_in_the_log() {
        // The child writes to the same log file that this process watches, so the watch has to
        // start before the child does.
        LogWatch log(gui_test_env().log_file());
        ProcessOptions opts;
        opts.args = {"--version"};
        QCOMPARE(run_process(gui_program(), opts).status, 0);
        std::vector<std::string> messages;
        std::istringstream in(log.text());
        // Cuts each line after its first " - ", which is three characters long. What is left
        // starts with the logger's name, so the comparison does not depend on what stands before
        // it.
        for (std::string line; std::getline(in, line);) messages.push_back(line.substr(line.find(" - ") + 3));
        // The certificate file is expected next to the executable, whatever the working directory
        // is.
        const std::string ca = (gui_program().parent_path() / "amazonrootca1.pem").string();
        // Comparing whole vectors fixes the order too, and an extra or repeated line would fail
        // the test.
        QCOMPARE(messages, (std::vector<std::string>{
                               "tallyslip.print - ERROR - tallyslip.print Logger is initialized",
                               "tallyslip.print - ERROR - Log level is ERROR",
                               "tallyslip.order_decoder - ERROR - tallyslip.order_decoder Logger is initialized",
                               "tallyslip.order_decoder - ERROR - Log level is ERROR",
                               "tallyslip.gui - ERROR - tallyslip.gui Logger is initialized",
                               "tallyslip.gui - ERROR - Log level is ERROR",
                               "tallyslip.gui - INFO - root_ca_path: " + ca,
                           }));
        QVERIFY(fs::exists(ca));
    }

    void cannot_start_ends_with_status_1() {
        ProcessOptions opts;
        // This option normally ends with status 0, so a status of 1 here can only come from the
        // environment set up below.
        opts.args = {"--version"};
        const fs::path home = scratch() / "home-without-config";
        fs::create_directories(home);
        // A regular file is given as TEMP, so nothing can be created beneath it. HOME points to a
        // fresh, empty folder at the same time.
        write_file(scratch() / "not-a-folder", "");
        opts.env = {{"HOME", home.string()}, {"TEMP", (scratch() / "not-a-folder").string()}};
        const ProcessResult r = run_process(gui_program(), opts);
        QCOMPARE(r.status, 1);
        // Only the beginning is compared; the reason that follows is left open.
        QVERIFY2(r.err.rfind("gui: error: cannot start: ", 0) == 0, r.err.c_str());
        QCOMPARE(r.out, std::string());
    }

    // In this process from here on: run_gui makes the desktop start-up.

    void wrong_extension_box_shows_before_the_event_loop() {
        const fs::path file = scratch() / "orders.VENDORA";
        // A good file under a name in capitals: the box can only be about the name. copy_file
        // throws if the target exists, so the name must stay unique in this class.
        fs::copy_file(test_data("sample/five.vendora"), file);
        std::vector<std::string> events;
        // Boxes and the start of the loop go into one list, which makes their order comparable
        // afterwards.
        dialogs().set_observer([&](const Shown& s) { events.push_back("box: " + s.text.toStdString()); });
        const int status = run_in_process({file.string()}, [&](QApplication& application, gui::App& app) {
            events.push_back(app.isVisible() ? "event loop, window shown" : "event loop, window hidden");
            // The window runs normally afterwards: a real loop, ended by quit.
            QTimer::singleShot(0, &app, &gui::App::quit);
            return application.exec();
        });
        // The observer refers to the local events list and must be gone before that list is.
        dialogs().set_observer({});
        QCOMPARE(status, 0);
        QCOMPARE(events, (std::vector<std::string>{"box: Invalid file format", "event loop, window shown"}));
        QCOMPARE(dialogs().shown().front(), (Shown{"error", "Error", "Invalid file format"}));
    }

    // File > Exit ends the program, status 0, with the main window, even
    // with another window of the program still open.
    void exit_ends_the_event_loop_with_another_window_open() {
        const int status = run_in_process({}, [&](QApplication& application, gui::App& app) {
            // By default Qt ends the loop when the last window closes. This second window, alive
            // until exec returns, rules that out, so Exit itself has to end the program.
            QWidget other;
            other.show();
            auto* menu = qobject_cast<gui::FileMenu*>(app.menuBar());
            // Each failing step returns its own number: 3 for the timeout, 4 for a missing menu
            // and, in the print test, 5 for no page. The status comparison then shows which one it
            // was.
            if (!menu) return 4;
            QTimer::singleShot(0, menu->exit_action, &QAction::trigger);
            // Only a fault gets here: the loop would otherwise wait forever.
            QTimer::singleShot(60000, &application, [&] { application.exit(3); });
            return application.exec();
        });
        QCOMPARE(status, 0);
    }

    // Exit during a Print run: the receipt at the printer is finished and
    // cut, no other starts, the program ends and the log says how many
    // receipts of the run wait for the next start.
    void exit_stops_a_print_run_after_the_receipt_in_hand() {
        gui::test_hooks::reset_printing();  // the earlier runs stopped theirs
        // The test needs receipts still waiting at the moment of Exit, hence the throttled
        // printer.
        VirtualPrinterProcess printer({"--throttle", "150000", "--connections", "1"});
        gui_test_env().set_printer(printer.address());
        const fs::path file = test_data("sample/sample.vendora");
        LogWatch log(gui_test_env().log_file());
        const auto count_pages = [&] { return printer.pages_cut(); };
        int pages_at_exit = -1;
        const int status = run_in_process({file.string()}, [&](QApplication& application, gui::App& app) {
            app.from_entry()->setText("1");
            app.to_entry()->setText("10");
            // The yes must be queued before the click, for the print run to go ahead.
            dialogs().set_next_answer(true);
            QTest::mouseClick(app.print_button(), Qt::LeftButton);
            // Waits for a first cut page, so that Exit falls inside the run and not before it.
            if (!wait_until([&] { return count_pages() >= 1; })) return 5;
            auto* menu = qobject_cast<gui::FileMenu*>(app.menuBar());
            if (!menu) return 4;
            pages_at_exit = count_pages();
            QTimer::singleShot(0, menu->exit_action, &QAction::trigger);
            QTimer::singleShot(60000, &application, [&] { application.exit(3); });
            return application.exec();
        });
        QCOMPARE(status, 0);
        // The receipt in hand at the Exit came out, and nothing after it.
        keep_turning(std::chrono::milliseconds(500));
        const int pages = count_pages();
        // One more page than at Exit is allowed, for the receipt in hand. With 1 page cut by then,
        // 1 or 2 pass and 3 would mean that another receipt was started.
        QVERIFY2(pages >= pages_at_exit && pages <= pages_at_exit + 1, printer.transcript().c_str());
        for (const std::string& name : printer.page_files())
            QVERIFY2(name.find("uncut") == std::string::npos, name.c_str());
        // Worked out from the pages that really came out: with 2 of 10 printed, the log must say
        // 8.
        const std::string left = std::to_string(10 - pages);
        // Each start of the program in this process adds its log handler:
        // the line comes once per start so far.
        const auto stopped = log.with_prefix("INFO - Print run stopped: ");
        QVERIFY(!stopped.empty());
        for (const std::string& line : stopped) {
            QCOMPARE(line, "INFO - Print run stopped: " + left +
                               " of 10 receipts were not printed; they wait in the queue for the next start");
        }
        // The queue has to agree with the log line, so a receipt is neither lost nor counted as
        // both printed and waiting.
        QCOMPARE(gui::desktop_printing().worker().queue().counts().waiting, 10 - pages);
        // Receipts still wait in the queue here; printing is reset before the printer setting is
        // changed, so that they do not carry over into later tests.
        gui::test_hooks::reset_printing();
        gui_test_env().set_printer();
    }

    void file_on_the_command_line_is_opened() {
        const fs::path file = test_data("sample/five.vendora");
        LogWatch log(gui_test_env().log_file());
        QString from, to;
        const int status = run_in_process({file.string()}, [&](QApplication&, gui::App& app) {
            // The fields are copied out inside the replaced loop, the place where the test is
            // handed the window. Returning 0 without calling exec ends the run at once.
            from = app.from_entry()->text();
            to = app.to_entry()->text();
            return 0;
        });
        QCOMPARE(status, 0);
        QVERIFY(dialogs().shown().empty());
        QCOMPARE(from, QString("1"));
        QCOMPARE(to, QString("5"));
        const auto lines = log.with_prefix("INFO - File: ");
        QVERIFY(!lines.empty());
        QCOMPARE(lines.front(), "INFO - File: " + file.string());
    }

    void empty_file_argument_is_ignored() {
        LogWatch log(gui_test_env().log_file());
        // Starts as true, so the test also fails if the loop is never called and the variable
        // never set.
        bool loaded = true;
        // The argument is present but empty, which differs from no argument: argc is 2 here and 1
        // in the Exit test without a file.
        const int status = run_in_process({""}, [&](QApplication&, gui::App& app) {
            loaded = app.orders() != nullptr;
            return 0;
        });
        QCOMPARE(status, 0);
        QVERIFY(!loaded);
        QVERIFY(dialogs().shown().empty());
        // Neither the line for a file on the command line nor the one for a received file may
        // appear: the empty name is dropped before any attempt to open it.
        QVERIFY(log.with_prefix("INFO - File:").empty());
        QVERIFY(log.with_prefix("WARNING - File received").empty());
    }
};

// The in-process tests get their QApplication from run_gui, and Qt allows only one in a process at
// a time.
TALLYSLIP_QTEST_MAIN_STARTING(GuiProgram, false)
#include "test_gui_program.moc"
