// The printing worker over a real queue file: the order of printing, the
// numbers, what a failing or holding printer does to the orders behind, and
// an order of which no receipt can be made. The printer is scripted at the
// worker's print step (its wire is the printer module's own test); the
// back-off runs in milliseconds.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "printer/test_printing_support.hpp"
#include "support/test_env.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printing_worker.hpp"

using namespace tallyslip;
using namespace std::chrono_literals;

namespace {

// Records every call the worker makes, in order ("render a#1", "printing
// a#1", "printed a#1", "unprintable bad"); renders each receipt as a real
// file "<order>#<number>" in `files`; "bad" orders cannot be rendered.
class RecordingJob : public ReceiptJob {
public:
    explicit RecordingJob(std::filesystem::path files) : files_(std::move(files)) {}
    NumberSeries* numbers() override { return &series; }
    RenderedReceipt render(const QueuedOrder& order, long long number) override {
        const std::string name = order.order_json + "#" + std::to_string(number);
        record("render " + name);
        if (order.order_json == "bad") throw std::runtime_error("the order has no items");
        const std::filesystem::path file = files_ / name;
        std::ofstream(file) << name;
        return {file.string()};
    }
    void printing(const QueuedOrder&, long long, const RenderedReceipt& receipt) override {
        record("printing " + std::filesystem::path(receipt.image).filename().string());
    }
    void printed(const QueuedOrder& order, long long number) override {
        record("printed " + order.order_json + "#" + std::to_string(number));
        if (after_printed) after_printed();
    }
    void unprintable(const QueuedOrder& order, const std::exception_ptr&) override {
        record("unprintable " + order.order_json);
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> calls_starting(const std::string& prefix) {
        std::vector<std::string> some;
        for (const std::string& c : calls())
            if (c.rfind(prefix, 0) == 0) some.push_back(c);
        return some;
    }

    NumberSeries series;
    std::function<void()> after_printed;  // on the worker's thread

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    const std::filesystem::path files_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A printer that answers each receipt with the next scripted outcome, then
// prints everything.
struct ScriptedPrinter {
    std::mutex mutex;
    std::deque<PrintAttempt::Outcome> script;
    PrinterState held_state = PrinterState::PaperOut;
    int status_checks_until_ready = 0;
    std::vector<std::string> printed;
    std::vector<std::string> receipts;  // as the worker named each attempt
    int attempts = 0;
    std::chrono::milliseconds takes{0};  // each receipt's time at the printer
    std::atomic<int> started{0};

    std::function<void()> before_answer;  // each receipt, just before the printer answers

    PrintAttempt print(const std::string& image, const std::string& receipt) {
        ++started;
        std::this_thread::sleep_for(takes);
        if (before_answer) before_answer();
        // The file must still be the receipt's, whatever the worker does
        // meanwhile.
        std::string content;
        std::getline(std::ifstream(image), content);
        const std::string name = std::filesystem::path(image).filename().string();
        std::lock_guard lock(mutex);
        ++attempts;
        receipts.push_back(receipt);
        PrintAttempt a;
        a.outcome = script.empty() ? PrintAttempt::Outcome::Printed : script.front();
        if (!script.empty()) script.pop_front();
        if (a.outcome == PrintAttempt::Outcome::Printed)
            printed.push_back(content == name ? name : name + " (unreadable)");
        if (a.outcome == PrintAttempt::Outcome::Failed) a.failure = "the printer at 127.0.0.1:9 refused the connection";
        if (a.outcome == PrintAttempt::Outcome::Held) a.status.state = held_state;
        return a;
    }
    bool unreachable = false;  // status requests fail as they do at a printer that is off

    PrinterStatus status() {
        std::lock_guard lock(mutex);
        if (unreachable) throw PrinterError("the printer at 127.0.0.1:9 refused the connection");
        PrinterStatus s;
        s.state = status_checks_until_ready-- > 0 ? held_state : PrinterState::Ready;
        return s;
    }
    std::vector<std::string> pages() {
        std::lock_guard lock(mutex);
        return printed;
    }
};

class PrintingWorkerTest : public ::testing::Test {
protected:
    tallyslip::testing::TempDir dir{"worker"};
    tallyslip::testing::TempDir receipts{"receipts"};
    std::shared_ptr<OrderQueue> queue =
        std::make_shared<OrderQueue>(QueueOptions{(dir.path() / "orders.sqlite3").string()});
    std::shared_ptr<RecordingJob> job = std::make_shared<RecordingJob>(receipts.path());
    ScriptedPrinter printer;

    // Orders queued before the worker starts are all in line at its first
    // look, and printed by the default job.
    std::unique_ptr<PrintingWorker> start_with(std::initializer_list<const char*> orders) {
        for (const char* order : orders) queue->enqueue(order, OrderSource::live);
        return start(job);
    }
    std::unique_ptr<PrintingWorker> start(std::shared_ptr<ReceiptJob> default_job = nullptr) {
        PrintingWorker::Options options;
        options.default_job = std::move(default_job);
        options.timing = {5ms, 40ms, 5ms};
        options.print = [this](const std::string& image, const std::string& receipt) {
            return printer.print(image, receipt);
        };
        options.status_check = [this] { return printer.status(); };
        return std::make_unique<PrintingWorker>(queue, std::move(options));
    }
    void submit(PrintingWorker& worker, const std::string& order) { worker.enqueue(order, OrderSource::live, job); }
    // The queue on a file of its own whose writes wait only 20 ms for another
    // process's transaction; gives the file.
    std::filesystem::path use_queue_that_waits_briefly() {
        const std::filesystem::path db = dir.path() / "busy.sqlite3";
        QueueOptions options{db.string()};
        options.busy_timeout_ms = 20;
        queue = std::make_shared<OrderQueue>(options);
        return db;
    }
    bool wait_for_pages(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (printer.pages().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST_F(PrintingWorkerTest, PrintsInOrderAndRetriesAFailingReceiptBeforeTheOnesBehindIt) {
    printer.script = {PrintAttempt::Outcome::Failed, PrintAttempt::Outcome::Failed, PrintAttempt::Outcome::Held};
    printer.status_checks_until_ready = 3;
    auto worker = start();
    for (const char* order : {"a", "bad", "b", "c"}) submit(*worker, order);
    ASSERT_TRUE(wait_for_pages(3));
    // "a" waited through two failures and a paper-out, kept its number and
    // went first; the unprintable order took no number.
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#2", "c#3"}));
    EXPECT_EQ(printer.attempts, 6);
    EXPECT_EQ(job->calls_starting("unprintable"), (std::vector<std::string>{"unprintable bad"}));
    worker.reset();
    const auto rows = queue->recent(1);
    ASSERT_EQ(rows.size(), 4u);
    const QueuedOrder& a = rows.back();  // newest first
    EXPECT_EQ(a.state, OrderState::printed);
    EXPECT_EQ(a.attempts, 4);
    EXPECT_EQ(a.receipt_number, std::optional<long long>(1));
    EXPECT_EQ(rows[2].state, OrderState::unprintable);
    EXPECT_EQ(rows[2].last_failure, std::optional<std::string>("the order has no items"));
    EXPECT_EQ(queue->counts().waiting, 0);
}

TEST_F(PrintingWorkerTest, StatusSaysWhatWaitsAndWhy) {
    printer.script.assign(1000, PrintAttempt::Outcome::Failed);
    auto worker = start();
    submit(*worker, R"({"orderId":"A-17"})");
    submit(*worker, R"({"orderId":18})");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!worker->status().failure && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const PrintingStatus status = worker->status();
    ASSERT_TRUE(status.failure);
    EXPECT_EQ(status.waiting, 2);
    PrintingStatus shown = status;
    shown.next_try = 8s;
    EXPECT_EQ(printing_status_text(shown),
              "Printer not reachable: the printer at 127.0.0.1:9 refused the connection — receipt 1 (order A-17) "
              "and 1 more order waiting, next try in 8 s · 0 printed today, 2 waiting");
    {
        std::lock_guard lock(printer.mutex);
        printer.script.clear();
    }
    worker->retry_now();
    ASSERT_TRUE(wait_for_pages(2));
    while (worker->status().printed_today < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(printing_status_text(worker->status()), "Printer ready · 2 printed today, 0 waiting");
}

// The wait between attempts doubles up to its bound and no further, however
// many attempts fail, and starts again from the first after a receipt prints.
TEST_F(PrintingWorkerTest, TheBackOffStopsAtItsBoundAndStartsAgainAfterAPrint) {
    printer.script.assign(8, PrintAttempt::Outcome::Failed);
    printer.script.push_back(PrintAttempt::Outcome::Printed);
    printer.script.push_back(PrintAttempt::Outcome::Failed);
    std::mutex seen_mutex;
    std::vector<long long> delays;  // each next try published, in ms
    PrintingWorker::Options options;
    options.default_job = job;
    options.timing = {5ms, 40ms, 5ms};
    options.print = [this](const std::string& image, const std::string& receipt) {
        return printer.print(image, receipt);
    };
    options.on_status = [&](const PrintingStatus& status) {
        std::lock_guard lock(seen_mutex);
        if (status.failure && status.next_try) delays.push_back(status.next_try->count());
    };
    // Queued before the worker starts: a status published by a later
    // enqueue, while a failure is shown, would count as a try of its own.
    queue->enqueue("a", OrderSource::live);
    queue->enqueue("b", OrderSource::live);
    auto worker = std::make_unique<PrintingWorker>(queue, std::move(options));
    ASSERT_TRUE(wait_for_pages(2));
    worker.reset();
    EXPECT_EQ(printer.attempts, 11);
    std::lock_guard lock(seen_mutex);
    // Equal statuses in a row are published once: 40 ms stands for five tries.
    EXPECT_EQ(delays, (std::vector<long long>{5, 10, 20, 40, 5}));
}

// A printer held for paper that then cannot be reached at all is tried, and
// the status says it is not reachable rather than out of paper.
TEST_F(PrintingWorkerTest, AHeldPrinterThatGoesAwayIsTriedAndShownNotReachable) {
    printer.script = {PrintAttempt::Outcome::Held};
    printer.status_checks_until_ready = 1000;
    auto worker = start_with({"a"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().printer != PrinterState::PaperOut && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lock(printer.mutex);
        printer.unreachable = true;
        printer.script.assign(1000, PrintAttempt::Outcome::Failed);
    }
    while (!worker->status().failure && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(printing_status_text(worker->status()).rfind("Printer not reachable: ", 0), 0u)
        << printing_status_text(worker->status());
    EXPECT_GE(printer.attempts, 2);
}

// An order that cannot become a receipt is told where the operator looks,
// until the operator has looked at the orders.
TEST_F(PrintingWorkerTest, AnOrderThatCannotBePrintedIsToldUntilTheOperatorHasSeenIt) {
    auto worker = start_with({"bad", "a"});
    ASSERT_TRUE(wait_for_pages(1));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().printed_today < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(printing_status_text(worker->status()),
              "Printer ready · 1 printed today, 0 waiting · 1 order could not be printed: the order has no items "
              "— see Orders\u2026");
    worker->acknowledge_unprintable();
    EXPECT_EQ(printing_status_text(worker->status()), "Printer ready · 1 printed today, 0 waiting");
}

// A print run's receipts come with their numbers and print among the live
// orders in the order queued; every attempt is named by its receipt.
TEST_F(PrintingWorkerTest, RunsKeepTheirNumbersAndEveryAttemptNamesItsReceipt) {
    auto worker = start();
    submit(*worker, R"({"orderId":"L-1"})");
    const std::string run[] = {R"({"orderId":"F-1"})", R"({"orderId":"F-2"})"};
    const NewOrder orders[] = {{run[0], OrderSource::file, 41}, {run[1], OrderSource::file, 42}};
    worker->enqueue(orders, job);
    submit(*worker, R"({"orderId":"L-2"})");
    ASSERT_TRUE(wait_for_pages(4));
    EXPECT_EQ(printer.receipts, (std::vector<std::string>{"receipt 1 (order L-1)", "receipt 41 (order F-1)",
                                                          "receipt 42 (order F-2)", "receipt 2 (order L-2)"}));
}

// The program's end: the receipt in hand prints whole, none starts after
// it, and the rest stays waiting in the queue.
TEST_F(PrintingWorkerTest, StopFinishesTheReceiptInHandAndLeavesTheRestWaiting) {
    printer.takes = 200ms;
    auto worker = start();
    for (const char* order : {"a", "b", "c"}) submit(*worker, order);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (printer.started == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    worker->request_stop();  // "a" is at the printer
    while (!worker->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(worker->stopped());
    EXPECT_EQ(printer.pages(), std::vector<std::string>{"a#1"});
    EXPECT_EQ(queue->counts().waiting, 2);
}

// While a receipt is at the printer the next order is rendered; each
// receipt is shown (printing) before the next render, and printed from a
// file of its own.
TEST_F(PrintingWorkerTest, RendersTheNextOrderWhileOneIsAtThePrinter) {
    printer.takes = 20ms;
    auto worker = start_with({"a", "b", "c"});
    ASSERT_TRUE(wait_for_pages(3));
    worker.reset();
    EXPECT_EQ(job->calls(),
              (std::vector<std::string>{"render a#1", "printing a#1", "render b#2", "printed a#1", "printing b#2",
                                        "render c#3", "printed b#2", "printing c#3", "printed c#3"}));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#2", "c#3"}));
    EXPECT_TRUE(std::filesystem::is_empty(receipts.path()));
}

// What was rendered ahead waits for its order's turn: a failure at the
// printer renders only the failed receipt again, and an order that cannot
// be rendered is told unprintable at its turn, taking no number.
TEST_F(PrintingWorkerTest, ARenderAheadWaitsForItsTurn) {
    printer.script = {PrintAttempt::Outcome::Failed};
    auto worker = start_with({"a", "bad", "c"});
    ASSERT_TRUE(wait_for_pages(2));
    worker.reset();
    EXPECT_EQ(job->calls(), (std::vector<std::string>{"render a#1", "printing a#1", "render bad#2", "render a#1",
                                                      "printing a#1", "printed a#1", "unprintable bad", "render c#2",
                                                      "printing c#2", "printed c#2"}));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "c#2"}));
}

// A number moved on meanwhile (earlier orders adopted, say): the receipt
// rendered ahead is made again with the number due at its turn.
TEST_F(PrintingWorkerTest, ARenderAheadWithANumberNoLongerDueIsMadeAgain) {
    job->after_printed = [this] { job->series.taken(std::max(job->series.next(), 10LL) - 1); };
    auto worker = start_with({"a", "b"});
    ASSERT_TRUE(wait_for_pages(2));
    worker.reset();
    EXPECT_EQ(job->calls(), (std::vector<std::string>{"render a#1", "printing a#1", "render b#2", "printed a#1",
                                                      "render b#10", "printing b#10", "printed b#10"}));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#10"}));
    EXPECT_TRUE(std::filesystem::is_empty(receipts.path()));
}

// Stopping while the printer fails: the receipts made, the one rendered
// ahead among them, leave no file behind, and both orders wait.
TEST_F(PrintingWorkerTest, StoppingLeavesNoReceiptFiles) {
    printer.script.assign(1000, PrintAttempt::Outcome::Failed);
    auto worker = start_with({"a", "b"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (job->calls_starting("render b").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    worker.reset();
    EXPECT_EQ(job->calls_starting("render b"), std::vector<std::string>{"render b#2"});
    EXPECT_TRUE(std::filesystem::is_empty(receipts.path()));
    EXPECT_EQ(queue->counts().waiting, 2);
}

// Another process that holds the queue's database in a transaction of its
// own (BEGIN EXCLUSIVE) from take() until let_go(), as another program on
// the same file can.
class DatabaseHolder {
public:
    explicit DatabaseHolder(const std::filesystem::path& db) {
        int to_child[2], to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            sqlite3* handle = nullptr;
            char c;
            if (::read(to_child[0], &c, 1) != 1) ::_exit(0);
            // The worker may be in a transaction of its own at that moment.
            if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK || sqlite3_busy_timeout(handle, 10000) != SQLITE_OK ||
                sqlite3_exec(handle, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
                ::_exit(1);
            if (::write(to_parent[1], "t", 1) != 1) ::_exit(1);
            (void)!::read(to_child[0], &c, 1);  // until let_go
            sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(handle);
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        command_ = to_child[1];
        answer_ = to_parent[0];
    }
    ~DatabaseHolder() {
        let_go();
        ::close(answer_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    void take() {
        char c;
        if (::write(command_, "t", 1) != 1 || ::read(answer_, &c, 1) != 1)
            throw std::runtime_error("the holder could not take the database");
    }
    void let_go() {
        if (command_ < 0) return;
        ::close(command_);
        command_ = -1;
    }

private:
    pid_t pid_ = -1;
    int command_ = -1, answer_ = -1;
};

// A receipt is on paper, but another process holds the queue: the mark is
// tried again until it is written, the status line names the queue meanwhile
// (not the printer), the receipt prints once and the order ends printed.
TEST_F(PrintingWorkerTest, AMarkTheQueueCannotTakeYetIsTriedUntilItIsWritten) {
    DatabaseHolder holder(use_queue_that_waits_briefly());
    printer.before_answer = [&] {
        holder.take();
        printer.before_answer = nullptr;
    };
    auto worker = start_with({R"({"orderId":"A-1"})"});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!worker->status().queue_failure && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    PrintingStatus shown = worker->status();
    ASSERT_TRUE(shown.queue_failure);
    shown.next_try = 4s;
    EXPECT_EQ(printing_status_text(shown),
              "Order queue cannot be written: cannot mark an order printed in the order queue " + queue->path() +
                  ": database is locked — next try in 4 s · 0 printed "
                  "today, 1 waiting");
    holder.let_go();
    while (worker->status().printed_today < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(worker->status().queue_failure, std::nullopt);
    EXPECT_EQ(printer.pages(), std::vector<std::string>{R"({"orderId":"A-1"}#1)"});
    worker.reset();
    const auto rows = queue->recent(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, OrderState::printed);
    EXPECT_EQ(printer.attempts, 1);
}

// Orders received while the queue cannot take them (another process holds
// it) are kept in memory, and the status line says so while they are; once
// the queue can take them they are written and printed in the order received.
TEST_F(PrintingWorkerTest, OrdersTheQueueCannotTakeYetAreKeptAndPrintedInTheirTurn) {
    DatabaseHolder holder(use_queue_that_waits_briefly());
    auto worker = start();
    holder.take();
    EXPECT_EQ(worker->enqueue("a", OrderSource::live, job), 0);
    submit(*worker, "b");
    const PrintingStatus kept = worker->status();
    EXPECT_EQ(kept.unsaved, 2);
    EXPECT_EQ(printing_status_text(kept),
              "Orders cannot be saved: " + kept.queue_failure.value_or("?") +
                  " — 2 kept in memory; free disk space or mend the order queue's folder · 0 printed today, 0 waiting");
    EXPECT_NE(kept.queue_failure.value_or("").find("database is locked"), std::string::npos);
    holder.let_go();
    ASSERT_TRUE(wait_for_pages(2));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#2"}));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().printed_today < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(worker->status().unsaved, 0);
    EXPECT_EQ(worker->status().queue_failure, std::nullopt);
}

// A program that runs for weeks removes the orders older than keep_days
// while it runs, not only at its start.
TEST_F(PrintingWorkerTest, ARunningWorkerRemovesOldOrdersDaily) {
    std::atomic<std::int64_t> days_later{0};
    QueueOptions options{(dir.path() / "pruned.sqlite3").string()};
    options.clock = [&] { return std::chrono::system_clock::now() + std::chrono::hours(24) * days_later.load(); };
    queue = std::make_shared<OrderQueue>(options);
    PrintingWorker::Options worker_options;
    worker_options.default_job = job;
    worker_options.timing = {5ms, 40ms, 5ms, 20ms};
    worker_options.print = [this](const std::string& image, const std::string& receipt) {
        return printer.print(image, receipt);
    };
    auto worker = std::make_unique<PrintingWorker>(queue, std::move(worker_options));
    submit(*worker, "a");
    ASSERT_TRUE(wait_for_pages(1));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().printed_today < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    days_later = 31;
    while (!queue->recent(100000).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(queue->recent(100000).empty());
}

// Receipts of black and white bands, one pattern per order: what reaches
// the virtual printer's paper can be told apart, row for row.
class BandedJob : public ReceiptJob {
public:
    explicit BandedJob(std::filesystem::path folder) : folder_(std::move(folder)) {}
    static RgbImage receipt_of(const std::string& order) {
        RgbImage image(576, 600);
        const int stripe = 3 + static_cast<int>(order.size() % 5);
        for (int y = 0; y < image.height; ++y)
            if ((y / stripe) % 2 == 0) std::fill_n(image.row(y), image.width * 3, std::uint8_t{0});
        return image;
    }
    NumberSeries* numbers() override { return &series_; }
    RenderedReceipt render(const QueuedOrder& order, long long) override {
        const std::string file = (folder_ / ("receipt-" + std::to_string(order.id) + ".png")).string();
        write_png(file, receipt_of(order.order_json));
        return {file};
    }
    void printing(const QueuedOrder&, long long, const RenderedReceipt&) override {}
    void printed(const QueuedOrder&, long long) override {}
    void unprintable(const QueuedOrder&, const std::exception_ptr&) override {}

private:
    std::filesystem::path folder_;
    NumberSeries series_;
};

// The paper runs out in the middle of a receipt, at a printer that throws
// away what it is sent while it has none: that receipt is not counted as
// printed; once there is paper it prints again, whole, before the next one,
// and its row in the queue says why it was printed twice.
TEST_F(PrintingWorkerTest, AReceiptThePaperRanOutOnPrintsAgainWholeOncePaperIsBack) {
    tallyslip::testing::VirtualPrinterProcess paper({"--paper-out-after-rows", "200", "--discard-while-out"});
    load_config_text("[printer]\nnetwork_ip = " + paper.address() + "\n");
    PrintingWorker::Options options;
    options.default_job = std::make_shared<BandedJob>(receipts.path());
    options.timing = {5ms, 40ms, 20ms};
    for (const char* order : {"first", "second order"}) queue->enqueue(order, OrderSource::live);
    auto worker = std::make_unique<PrintingWorker>(queue, std::move(options));
    paper.lines_until("status: paper out");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().printer != PrinterState::PaperOut && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(worker->status().printed_today, 0);
    paper.signal(SIGUSR2);

    const std::vector<std::string> pages = paper.page_files_once(3);
    ASSERT_EQ(pages, (std::vector<std::string>{"page-0001-uncut.png", "page-0002.png", "page-0003.png"}))
        << paper.transcript();
    EXPECT_LT(read_png((paper.out_dir() / pages[0]).string()).height, 600);
    EXPECT_EQ(tallyslip::testing::page_differs(read_png((paper.out_dir() / pages[1]).string()),
                                               BandedJob::receipt_of("first")),
              std::nullopt);
    EXPECT_EQ(tallyslip::testing::page_differs(read_png((paper.out_dir() / pages[2]).string()),
                                               BandedJob::receipt_of("second order")),
              std::nullopt);
    worker.reset();
    const auto rows = queue->recent(1);  // newest first
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].state, OrderState::printed);
    EXPECT_EQ(rows[1].attempts, 2);
    EXPECT_EQ(rows[1].last_failure, std::optional<std::string>("Printer: paper out after the receipt was sent"));
    EXPECT_EQ(rows[0].state, OrderState::printed);
    EXPECT_EQ(rows[0].attempts, 1);
}

// Another process writes the queue's database and the thread that receives
// orders waits for it inside a write: the status, and orders handed over
// from an event loop, do not wait with it; everything prints in the order
// received once the database is free.
TEST_F(PrintingWorkerTest, NeitherTheStatusNorAHandOverWaitsForABusyDatabase) {
    const std::filesystem::path db = dir.path() / "slow.sqlite3";
    QueueOptions options{db.string()};
    options.busy_timeout_ms = 5000;
    queue = std::make_shared<OrderQueue>(options);
    DatabaseHolder holder(db);
    auto worker = start();
    holder.take();
    std::thread receiving([&] { submit(*worker, "a"); });
    std::this_thread::sleep_for(200ms);  // inside the write by now
    const auto longest = [](auto&& call) {
        const auto begin = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - begin;
    };
    // Well below the database's 5 s wait, far above a frame on a busy machine.
    EXPECT_LT(longest([&] { (void)worker->status(); }), 1s);
    const NewOrder later{"b", OrderSource::file, std::nullopt};
    EXPECT_LT(longest([&] { worker->enqueue_later(std::span(&later, 1), job); }), 1s);
    EXPECT_LT(longest([&] { worker->wake(); }), 1s);
    holder.let_go();
    receiving.join();
    ASSERT_TRUE(wait_for_pages(2));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#2"}));
}

// A program that shared the queue ends while orders of its own wait (it
// crashed, or was closed): a running worker finds them and says how many;
// once they are adopted the count goes and they print.
TEST_F(PrintingWorkerTest, OrdersLeftByAProgramThatEndedAreFoundWhileRunning) {
    const std::string db = queue->path();
    const pid_t other = ::fork();
    if (other == 0) {
        try {
            OrderQueue theirs(QueueOptions{db});
            theirs.enqueue("x", OrderSource::live);
            theirs.enqueue("y", OrderSource::live);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int exit_status = -1;
    ASSERT_EQ(::waitpid(other, &exit_status, 0), other);
    ASSERT_EQ(exit_status, 0);
    PrintingWorker::Options options;
    options.default_job = job;
    options.timing = {5ms, 40ms, 5ms};
    options.timing.earlier_check = 20ms;
    options.print = [this](const std::string& image, const std::string& receipt) {
        return printer.print(image, receipt);
    };
    options.status_check = [this] { return printer.status(); };
    auto worker = std::make_unique<PrintingWorker>(queue, std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().earlier != 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(worker->status().earlier, 2);
    EXPECT_TRUE(printer.pages().empty());  // not without the operator's word
    EXPECT_EQ(worker->adopt_earlier(), 2);
    EXPECT_EQ(worker->status().earlier, 0);
    ASSERT_TRUE(wait_for_pages(2));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"x#1", "y#2"}));
}

}  // namespace

#include "support/failing_disk.hpp"

namespace {

// The disk is full when orders come: they are kept in memory and the status
// line says so; once there is room they are written, and printed in the
// order received.
TEST_F(PrintingWorkerTest, OrdersTheDiskHasNoRoomForAreKeptAndPrintedOnceThereIsRoom) {
    QueueOptions options{(dir.path() / "full.sqlite3").string()};
    options.vfs = tallyslip::testing::failing_disk_vfs();
    queue = std::make_shared<OrderQueue>(options);
    auto worker = start();
    std::optional<tallyslip::testing::DiskFaultWhile> full(std::in_place, tallyslip::testing::DiskFault::full);
    EXPECT_EQ(worker->enqueue("a", OrderSource::live, job), 0);
    submit(*worker, "b");
    const PrintingStatus kept = worker->status();
    EXPECT_EQ(kept.unsaved, 2);
    EXPECT_EQ(printing_status_text(kept), "Orders cannot be saved: cannot add an order in the order queue " +
                                              queue->path() +
                                              ": database or disk is full — 2 kept in memory; free disk space or "
                                              "mend the order queue's folder · 0 printed today, 0 waiting");
    EXPECT_TRUE(queue->recent(1).empty());
    full.reset();
    ASSERT_TRUE(wait_for_pages(2));
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#2"}));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (worker->status().printed_today < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(worker->status().unsaved, 0);
    EXPECT_EQ(worker->status().queue_failure, std::nullopt);
}

// The timing a shop gets (the tests set their own): 2 s after the first
// failure, doubling to at most 30 s, and the status of a held printer asked
// every 2 s.
TEST(PrintingTiming, TheShopsRetriesStartAt2sAndStopGrowingAt30s) {
    const PrintingTiming timing;
    EXPECT_EQ(timing.first_retry, 2s);
    EXPECT_EQ(timing.longest_retry, 30s);
    EXPECT_EQ(timing.status_check, 2s);
}

}  // namespace

namespace {

// One order's row as on_order was told of it: "printing #1 after 2 (why it
// failed last)"; "#-" before it has a number.
std::string row_seen(const QueuedOrder& row) {
    return std::string(state_name(row.state)) + " #" +
           (row.receipt_number ? std::to_string(*row.receipt_number) : "-") + " after " + std::to_string(row.attempts) +
           (row.last_failure ? " (" + *row.last_failure + ")" : "");
}

// What on_order is told, order by order, in the order told.
struct OrdersSeen {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> rows;  // by the order's text

    PrintingWorker::OrderListener listener() {
        return [this](const QueuedOrder& row) {
            std::lock_guard lock(mutex);
            rows[row.order_json].push_back(row_seen(row));
        };
    }
    std::vector<std::string> of(const std::string& order) {
        std::lock_guard lock(mutex);
        return rows[order];
    }
};

// Keeps every record of the logger it is given to.
struct KeptLog : LogHandler {
    std::mutex mutex;
    std::vector<std::string> messages;
    void emit(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        messages.push_back(record.message);
    }
    std::size_t count(const std::string& message) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
};

// Every change of an order's row is told once, after it is made, with the
// row as the queue then holds it: queued, taken, numbered, failed, held,
// printed; and an order of which no receipt can be made, unprintable.
TEST_F(PrintingWorkerTest, OnOrderIsToldEachChangeOfAnOrdersRowInTurn) {
    printer.script = {PrintAttempt::Outcome::Failed, PrintAttempt::Outcome::Held};
    OrdersSeen seen;
    PrintingWorker::Options options;
    options.timing = {5ms, 40ms, 5ms};
    options.print = [this](const std::string& image, const std::string& receipt) {
        return printer.print(image, receipt);
    };
    options.status_check = [this] { return printer.status(); };
    options.on_order = seen.listener();
    auto worker = std::make_unique<PrintingWorker>(queue, std::move(options));
    submit(*worker, "a");
    submit(*worker, "bad");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (job->calls_starting("unprintable").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    worker.reset();
    const std::string refused = "the printer at 127.0.0.1:9 refused the connection";
    EXPECT_EQ(seen.of("a"), (std::vector<std::string>{
                                "waiting #- after 0",
                                "printing #- after 1",
                                "printing #1 after 1",
                                "waiting #1 after 1 (" + refused + ")",
                                "printing #1 after 2 (" + refused + ")",
                                "waiting #1 after 2 (Printer: paper out)",
                                "printing #1 after 3 (Printer: paper out)",
                                "printed #1 after 3 (Printer: paper out)",
                            }));
    EXPECT_EQ(seen.of("bad"), (std::vector<std::string>{
                                  "waiting #- after 0",
                                  "printing #- after 1",
                                  "unprintable #- after 1 (the order has no items)",
                              }));
}

// Orders kept in memory while the disk was full are told once they are
// written; a listener that throws is logged and stops no printing.
TEST_F(PrintingWorkerTest, OnOrderIsToldOfOrdersWrittenFromMemoryAndAFailingListenerStopsNothing) {
    QueueOptions queue_options{(dir.path() / "full.sqlite3").string()};
    queue_options.vfs = tallyslip::testing::failing_disk_vfs();
    queue = std::make_shared<OrderQueue>(queue_options);
    OrdersSeen seen;
    Logger log("tallyslip.print.test", LogLevel::Info);
    const auto kept_log = std::make_shared<KeptLog>();
    log.add_handler(kept_log);
    PrintingWorker::Options options;
    options.timing = {5ms, 40ms, 5ms};
    options.print = [this](const std::string& image, const std::string& receipt) {
        return printer.print(image, receipt);
    };
    options.log = &log;
    options.on_order = [&seen, told = seen.listener()](const QueuedOrder& row) {
        told(row);
        throw std::runtime_error("the Orders window has gone");
    };
    auto worker = std::make_unique<PrintingWorker>(queue, std::move(options));
    std::optional<tallyslip::testing::DiskFaultWhile> full(std::in_place, tallyslip::testing::DiskFault::full);
    EXPECT_EQ(worker->enqueue("a", OrderSource::live, job), 0);
    full.reset();
    submit(*worker, "b");
    ASSERT_TRUE(wait_for_pages(2));
    worker.reset();
    EXPECT_EQ(printer.pages(), (std::vector<std::string>{"a#1", "b#2"}));
    for (const auto& [order, number] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
        EXPECT_EQ(seen.of(order), (std::vector<std::string>{"waiting #- after 0", "printing #- after 1",
                                                            "printing #" + std::string(number) + " after 1",
                                                            "printed #" + std::string(number) + " after 1"}))
            << order;
    }
    EXPECT_EQ(kept_log->count("the Orders window has gone"), 8u);
}

}  // namespace
