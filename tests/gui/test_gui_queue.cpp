// The desktop program and its order queue when the queue's database is not
// its alone: another program writing it never freezes the window, and the
// orders of a program that ended while this one runs are offered, as at
// start, and print after Yes.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLabel>
#include <QTableView>
#include <QThreadPool>
#include <QtTest>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "gui/main_window/app.hpp"
#include "gui/orders/orders_window.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "order/order_test_util.hpp"
#include "printer/test_printing_support.hpp"
#include "support/gui_test_env.hpp"
#include "support/qt_wait.hpp"
#include "tallyslip/queue/order_queue.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using namespace std::chrono_literals;

namespace {

// Another process holding the database in a write transaction of its own
// (BEGIN EXCLUSIVE) until `let_go`.
class DatabaseHolder {
public:
    explicit DatabaseHolder(const std::string& db) {
        int to_child[2], to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            sqlite3* handle = nullptr;
            if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK || sqlite3_busy_timeout(handle, 10000) != SQLITE_OK ||
                sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
                ::_exit(1);
            if (::write(to_parent[1], "t", 1) != 1) ::_exit(1);
            char c;
            (void)!::read(to_child[0], &c, 1);
            sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        command_ = to_child[1];
        char c;
        if (::read(to_parent[0], &c, 1) != 1) throw std::runtime_error("the holder could not take the database");
        ::close(to_parent[0]);
    }
    ~DatabaseHolder() {
        let_go();
        ::waitpid(pid_, nullptr, 0);
    }
    void let_go() {
        if (command_ >= 0) ::close(command_);
        command_ = -1;
    }

private:
    pid_t pid_ = -1;
    int command_ = -1;
};

template <typename Call>
std::chrono::steady_clock::duration time_of(Call&& call) {
    const auto begin = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - begin;
}

// An order a receipt can be made of, its customer numbered.
std::string order(int n) {
    return to_json(with(example_order(), "/customer/name", Value("손님 " + std::to_string(n))));
}

}  // namespace

class GuiQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { gui_test_env().dialogs().reset(); }
    void cleanup() {
        gui::test_hooks::reset_printing();
        gui::test_hooks::set_printing_timing({});
    }

    // Live orders arrive (on a thread of their own) while another program
    // holds the database for seconds: the Orders window opens, reads again
    // and the status is read without the event loop waiting for the
    // database; the rows come once it is free.
    void another_program_writing_the_database_freezes_nothing() {
        gui::App app(1106);
        PrintingWorker& worker = gui::desktop_printing().worker();
        std::optional<DatabaseHolder> holder(std::in_place, worker.queue().path());
        std::thread receiving([&] { worker.enqueue(order(1), OrderSource::live, nullptr); });
        QTest::qWait(200);  // the receiving thread is inside its write now
        gui::OrdersWindow* window = nullptr;
        // Far below the database's 10 s wait, far above a frame on a busy machine.
        QVERIFY(time_of([&] { window = new gui::OrdersWindow(&app); }) < 1s);
        QVERIFY(time_of([&] { window->refresh(); }) < 1s);
        QVERIFY(time_of([&] { (void)worker.status(); }) < 1s);
        QAbstractItemModel* shown = window->view->model();
        QCOMPARE(shown->rowCount(), 0);
        holder.reset();
        receiving.join();
        QVERIFY(wait_until([&] {
            window->refresh();
            return shown->rowCount() == 1;
        }));
        QCOMPARE(shown->index(0, 2).data().toString(), QString::fromStdString("손님 1"));
        window->close();
        QThreadPool::globalInstance()->waitForDone();  // the window's last query, which holds the queue
        // Printed, so that no later case is asked about it.
        const std::string db = worker.queue().path();
        gui::test_hooks::reset_printing();
        OrderQueue queue(QueueOptions{db});
        QCOMPARE(queue.adopt_earlier(), 1);
        queue.mark_printed(queue.take_next().value().id);
    }

    // Another window of the program ends (here: it queued two orders and
    // went) while this one runs: this one asks, as at start, and prints them
    // after Yes; after No it does not ask again about the same orders.
    void orders_of_a_program_that_ended_are_offered_while_running() {
        VirtualPrinterProcess printer;
        gui_test_env().set_printer(printer.address());
        PrintingTiming timing;
        timing.earlier_check = 50ms;
        gui::test_hooks::set_printing_timing(timing);
        gui::App app(1106);
        app.start_order_queue();
        const std::string db = gui::desktop_printing().worker().queue().path();
        const auto other_program = [&](std::initializer_list<int> numbers) {
            const pid_t other = ::fork();
            if (other == 0) {
                try {
                    OrderQueue theirs(QueueOptions{db});
                    for (int n : numbers) theirs.enqueue(order(n), OrderSource::live);
                } catch (...) {
                    ::_exit(1);
                }
                ::_exit(0);
            }
            int status = -1;
            ::waitpid(other, &status, 0);
            return status;
        };
        auto& dialogs = gui_test_env().dialogs();
        const auto questions = [&] {
            int n = 0;
            for (const auto& shown : dialogs.shown()) n += shown.kind == "question";
            return n;
        };
        QCOMPARE(other_program({1}), 0);
        QVERIFY(wait_until([&] { return questions() == 1; }));
        QCOMPARE(dialogs.shown().back().text,
                 QString("1 order received earlier has not been printed. Print them now?"));
        keep_turning(300ms);
        QCOMPARE(questions(), 1);  // No: left waiting, not asked again
        QCOMPARE(printer.page_files().size(), std::size_t(0));

        dialogs.set_next_answer(true);
        QCOMPARE(other_program({2, 3}), 0);
        QVERIFY(wait_until([&] { return questions() == 2; }));
        QCOMPARE(dialogs.shown().back().text,
                 QString("3 orders received earlier have not been printed. Print them now?"));
        QVERIFY(wait_until([&] { return printer.page_files().size() == 3; }));
        keep_turning(300ms);
        QCOMPARE(questions(), 2);
    }
    // An order a program left unprinted, and never numbered, is numbered on
    // after the last receipt that program numbered (printed or not), not
    // after the numbers another program gave meanwhile.
    void an_earlier_order_numbers_on_from_its_own_program() {
        VirtualPrinterProcess printer;
        gui_test_env().set_printer(printer.address());
        const std::string db = queue_options_from_settings().path;
        // A program that ends having printed `printed` with its number and
        // left `waiting` (never numbered) in the queue.
        const auto program = [&](std::pair<int, long long> printed, std::optional<int> waiting) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                try {
                    OrderQueue theirs(QueueOptions{db});
                    theirs.enqueue(order(printed.first), OrderSource::live, printed.second);
                    theirs.mark_printed(theirs.take_next().value().id);
                    if (waiting) theirs.enqueue(order(*waiting), OrderSource::live);
                } catch (...) {
                    ::_exit(1);
                }
                ::_exit(0);
            }
            int status = -1;
            ::waitpid(pid, &status, 0);
            return status;
        };
        QCOMPARE(program({1, 7}, 2), 0);
        QCOMPARE(program({3, 40}, std::nullopt), 0);  // another program, numbering far ahead

        gui_test_env().dialogs().set_next_answer(true);
        gui::App app(1106);
        app.start_order_queue();
        OrderQueue& queue = gui::desktop_printing().worker().queue();
        const auto left = [&]() -> std::optional<QueuedOrder> {
            for (QueuedOrder& row : queue.recent(1))
                if (row.order_json == order(2)) return row;
            return std::nullopt;
        };
        QVERIFY(wait_until([&] { return left() && left()->state == OrderState::printed; }));
        QCOMPARE(left()->receipt_number, std::optional<long long>(8));
        QCOMPARE(printer.page_files_once(1).size(), std::size_t(1));
    }

    // Orders the queue could not take are only in memory: Exit asks before
    // they are lost, and No keeps the program running.
    void exit_asks_before_orders_kept_in_memory_are_lost() {
        gui::test_hooks::set_printing_timing({}, 50);
        gui::App app(1106);
        app.show();
        PrintingWorker& worker = gui::desktop_printing().worker();
        DatabaseHolder holder(worker.queue().path());
        QCOMPARE(worker.enqueue(order(1), OrderSource::live, nullptr), 0);
        auto& dialogs = gui_test_env().dialogs();
        QVERIFY(!app.close());  // No: nothing is lost
        QVERIFY(app.isVisible());
        QCOMPARE(dialogs.shown().back().text,
                 QString("1 order received could not be saved and is kept only in memory: it is lost if the program "
                         "ends now. Exit anyway?"));
        dialogs.set_next_answer(true);
        QVERIFY(app.close());
    }
};

TALLYSLIP_QTEST_MAIN(GuiQueue)
#include "test_gui_queue.moc"
