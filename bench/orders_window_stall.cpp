// The Orders window against a busy shop's queue: COUNT orders (default
// 50000) received over the last 7 days, all printed. While the window
// opens, while one new order comes in, while one order changes state and
// while it closes, two figures, the median of ROUNDS (default 5) of each, in
// milliseconds:
//   stall  the event loop's longest gap, seen by a 1 ms timer on it: what
//          the operator sees, but on a busy machine also the time the
//          thread waited for a core
//   event  the longest that one event (or the step that starts the case)
//          kept the event loop's thread busy, in CPU time of that thread:
//          the window's own work, whatever else the machine runs
// The window's queue is read by the desktop program's own printing; the new
// orders come from another queue on the same file, as from another program.
//
// Builds against the window before its table model as well (it then reads
// the whole list again for each change, as it did on its 2 s timer), so
// that scripts/bench-orders-window.sh can run both side by side. The
// window with the model also: reading it all again with nothing changed
// (refresh), typing a name in its search field and clearing it.
//
// Usage: orders_window_stall [COUNT] [ROUNDS]   (in a throwaway HOME: the
// queue is made at the Settings' place)

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gen_orders.hpp"
#include "tallyslip/queue/order_queue.hpp"

#if __has_include("gui/orders/orders_window.hpp")
#define ORDERS_WINDOW_MODEL 1
#include <QAbstractItemModel>
#include <QLineEdit>
#include <QTableView>

#include "gui/orders/orders_model.hpp"
#include "gui/orders/orders_window.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/program/gui_program.hpp"
#else
#define ORDERS_WINDOW_MODEL 0
#include <QTableWidget>

#include "gui/gui_program.hpp"
#include "gui/orders_window.hpp"
#include "gui/process_printing.hpp"
#endif

using namespace tallyslip;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDay = std::chrono::hours(24);

// The event loop's longest gap between two ticks of a 1 ms timer.
class StallWatch {
public:
    StallWatch() {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(1);
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            longest_ns_ = std::max(longest_ns_, beat_.nsecsElapsed());
            beat_.restart();
        });
        beat_.start();
        tick_.start();
    }
    void reset() {
        longest_ns_ = 0;
        beat_.restart();
    }
    double longest_ms() const { return std::max(longest_ns_, beat_.nsecsElapsed()) / 1e6; }

private:
    QTimer tick_;
    QElapsedTimer beat_;
    qint64 longest_ns_ = 0;
};

std::int64_t thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The application, timing the CPU each event it delivers takes of the
// event loop's thread (an event delivered inside another's counts with it).
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool done = QApplication::notify(receiver, event);
            --depth_;
            return done;
        }
        const std::int64_t begin = thread_cpu_ns();
        const bool done = QApplication::notify(receiver, event);
        --depth_;
        longest_ns = std::max(longest_ns, thread_cpu_ns() - begin);
        return done;
    }
    std::int64_t longest_ns = 0;

private:
    int depth_ = 0;
};

void turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void turn_for(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    turn_until([&] { return Clock::now() >= end; });
}

// Nothing left over from the last step: the pool's threads done and what
// they handed to the event loop taken in (which may start more).
void settle() {
    do {
        QThreadPool::globalInstance()->waitForDone();
        turn_for(std::chrono::milliseconds(100));
    } while (QThreadPool::globalInstance()->activeThreadCount() > 0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One case's figures over the rounds.
struct Case {
    explicit Case(const char* case_name) : name(case_name) {}
    const char* name;
    std::vector<double> stall_ms, event_ms, elapsed_ms;
    void print() const { std::printf("  %-26s %8.1f %8.1f", name, median(stall_ms), median(event_ms)); }
};

// Runs `start`, turns the event loop until `done` holds and 100 ms more (the
// window draws what changed), and adds the round's figures to `c`.
void measure(Case& c, TimedApplication& app, StallWatch& watch, const std::function<void()>& start,
             const std::function<bool()>& done) {
    settle();
    watch.reset();
    app.longest_ns = 0;
    const auto begin = Clock::now();
    const std::int64_t cpu = thread_cpu_ns();
    start();
    const std::int64_t start_ns = thread_cpu_ns() - cpu;
    turn_until(done);
    c.elapsed_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    turn_for(std::chrono::milliseconds(100));
    c.stall_ms.push_back(watch.longest_ms());
    c.event_ms.push_back(std::max(start_ns, app.longest_ns) / 1e6);
}

// Single orders as a shop's service sends them.
std::vector<std::string> generated_orders(std::size_t count) {
    std::vector<std::string> orders;
    for (std::uint64_t seed = 1; orders.size() < count; ++seed) {
        for (const auto& order : nlohmann::json::parse(bench::generate_orders_json(1000, seed))) {
            if (orders.size() == count) break;
            orders.push_back(order.dump());
        }
    }
    return orders;
}

// `count` orders received over the last 7 days, all printed, in the queue
// at `options.path`, made by a program that has ended since.
void fill_queue(QueueOptions options, const std::vector<std::string>& orders) {
    // From 7 days less an hour ago until now, so that they are all within
    // the window's 7 days while the benchmark runs.
    const QueueTime first = std::chrono::system_clock::now() - 7 * kDay + std::chrono::hours(1);
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(7 * kDay - std::chrono::hours(1));
    std::size_t next = 0;
    options.clock = [&] { return first + span * std::min(next++, orders.size()) / orders.size(); };
    {
        OrderQueue queue(options);
        constexpr std::size_t kBatch = 1000;
        std::vector<NewOrder> batch;
        for (std::size_t i = 0; i < orders.size(); i += kBatch) {
            batch.clear();
            for (std::size_t k = i; k < std::min(orders.size(), i + kBatch); ++k)
                batch.push_back({orders[k], OrderSource::live, std::nullopt});
            queue.enqueue_all(batch);
        }
    }
    // Printed, as a running shop's are: straight in the file, in one go.
    sqlite3* db = nullptr;
    if (sqlite3_open(options.path.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "UPDATE orders SET state = 'printed', attempts = 1, receipt_number = id, "
                     "printed_at = received_at + 30000",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "orders_window_stall: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_close(db);
}

// The implementations' differences, in one place.
#if ORDERS_WINDOW_MODEL
const char* const kImplementation = "table model, updated one order at a time";
int rows_shown(gui::OrdersWindow* w) { return w->view->model()->rowCount(); }
QString state_at_top(gui::OrdersWindow* w) {
    return w->view->model()->index(0, gui::OrdersModel::state).data().toString();
}
void open_queue() { (void)gui::desktop_printing().worker(); }
QueuedOrder row_of(OrderQueue& queue, std::int64_t id) { return queue.order(id).value(); }
// What the printing does once it has read the order's row on its thread:
// hands it to the event loop, as a queued signal would. The window has it
// once the row shows it.
std::function<bool()> tell(gui::OrdersWindow* w, const QueuedOrder& order) {
    QMetaObject::invokeMethod(
        w, [w, order] { w->order_changed(order); }, Qt::QueuedConnection);
    return [] { return true; };
}
#else
const char* const kImplementation = "table widget, rebuilt from a full read";
int rows_shown(gui::OrdersWindow* w) { return w->table->rowCount(); }
QString state_at_top(gui::OrdersWindow* w) { return w->table->rowCount() ? w->table->item(0, 4)->text() : QString(); }
void open_queue() { (void)gui::process_printing_worker(); }
// It learns of a change only by reading the whole list again.
QueuedOrder row_of(OrderQueue&, std::int64_t id) {
    QueuedOrder row;
    row.id = id;
    return row;
}
// The window has it once a read begun now is in (its own 2 s timer may have
// read the change already: that read is not the one measured).
std::function<bool()> tell(gui::OrdersWindow* w, const QueuedOrder&) {
    const int reads = w->refreshes();
    w->refresh();
    return [w, reads] { return w->refreshes() > reads; };
}
#endif

// The offscreen platform says this for every window shown; nothing here.
void quiet_platform(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("propagateSizeHints"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(quiet_platform);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in step with the rounds said on stderr
    const long count = argc > 1 ? std::atol(argv[1]) : 50000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: orders_window_stall [COUNT] [ROUNDS]\n");
        return 2;
    }
    gui::start_desktop();
    TimedApplication application(argc, argv);

    std::printf("%s\n", kImplementation);
    const std::vector<std::string> orders = generated_orders(static_cast<std::size_t>(count) + rounds);
    const QueueOptions options = queue_options_from_settings();
    auto begin = Clock::now();
    fill_queue(options, std::vector<std::string>(orders.begin(), orders.begin() + count));
    std::printf("queue: %ld orders over the last 7 days, made in %.1f s\n", count,
                std::chrono::duration<double>(Clock::now() - begin).count());
    begin = Clock::now();
    open_queue();
    std::printf("the program's queue opened in %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
    // Another program on the same file, which the new orders come from.
    OrderQueue shop(options);

    StallWatch watch;
    turn_for(std::chrono::milliseconds(300));
    watch.reset();
    turn_for(std::chrono::milliseconds(300));
    std::printf("idle: longest gap %.1f ms\n", watch.longest_ms());

    Case opening{"opening the window"}, added{"one new order"}, changed{"one order changing state"},
        closing{"closing the window"};
#if ORDERS_WINDOW_MODEL
    Case reread{"reading it all again"}, searched{"searching by a name"}, cleared{"clearing the search"};
#endif
    for (int round = 0; round < rounds; ++round) {
        QPointer<gui::OrdersWindow> window;
        const int before = round;  // orders added in earlier rounds
        measure(
            opening, application, watch,
            [&] {
                window = new gui::OrdersWindow(nullptr);
                window->show();
            },
            [&] { return window && rows_shown(window) >= count + before; });

        // One new order.
        const std::int64_t id = shop.enqueue(orders[static_cast<std::size_t>(count + round)], OrderSource::live);
        QueuedOrder row = row_of(shop, id);
        std::function<bool()> told;
        measure(
            added, application, watch, [&] { told = tell(window, row); },
            [&] { return told() && rows_shown(window) == count + before + 1; });

        // It changes state.
        if (shop.take_next().value().id != id) return 1;
        row = row_of(shop, id);
        measure(
            changed, application, watch, [&] { told = tell(window, row); },
            [&] { return told() && state_at_top(window).startsWith("printing"); });
        shop.mark_printed(id);

#if ORDERS_WINDOW_MODEL
        const int reads = window->refreshes();
        measure(
            reread, application, watch, [&] { window->refresh(); }, [&] { return window->refreshes() > reads; });
        measure(
            searched, application, watch, [&] { window->search->setText(QString::fromUtf8("김민준")); },
            [] { return true; });
        measure(
            cleared, application, watch, [&] { window->search->clear(); }, [] { return true; });
#endif

        measure(
            closing, application, watch, [&] { window->close(); }, [&] { return window.isNull(); });
        std::fprintf(stderr,
                     "round %d (stall/event ms): open %.1f/%.1f (rows after %.0f ms), new %.1f/%.1f, "
                     "changed %.1f/%.1f, close %.1f/%.1f\n",
                     round + 1, opening.stall_ms.back(), opening.event_ms.back(), opening.elapsed_ms.back(),
                     added.stall_ms.back(), added.event_ms.back(), changed.stall_ms.back(), changed.event_ms.back(),
                     closing.stall_ms.back(), closing.event_ms.back());
    }
    std::printf("median of %d, ms:               stall    event\n", rounds);
    opening.print();
    std::printf("   (all rows shown after %.0f ms)\n", median(opening.elapsed_ms));
    for (const Case* c : {&added, &changed}) {
        c->print();
        std::printf("\n");
    }
#if ORDERS_WINDOW_MODEL
    reread.print();
    std::printf("   (nothing changed)\n");
    for (const Case* c : {&searched, &cleared}) {
        c->print();
        std::printf("\n");
    }
#endif
    closing.print();
    std::printf("\n");
    return 0;
}
