/*
 * Fills a table with the orders of the print queue and lets the user print one again or hurry the
 * worker. refresh() gets the queue from the printing worker, has a pool thread read it and make
 * the cell texts, and show_rows() puts these in the table back on the event loop. print_again()
 * sends its write the same way, then wakes the worker and reads the list anew. The window's
 * members are touched on the event loop alone, so no lock guards them; querying_ and
 * refresh_again_ keep list reads from overlapping.
 */
#include "gui/orders_window.hpp"

#include "gui/printing/desktop_printing.hpp"
#include "tallyslip/order/value.hpp"
#include "tallyslip/queue/order_queue.hpp"
#include "tallyslip/system/log.hpp"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QPointer>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QThreadPool>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "gui/dialogs.hpp"
#include "gui/gui_logger.hpp"
#include "gui/qt_text.hpp"

namespace tallyslip::gui {
namespace {

// Same order and number as the cells order_rows() fills: a new column needs a change here, in the
// size of OrderRow::cells and in order_rows() together.
const QStringList COLUMNS = {"No.", "Received", "Customer", "Total", "State", "Attempts"};

// Runs on a pool thread, hence localtime_r, which fills the caller's own tm instead of one shared
// by the process. A four-digit year gives 16 characters, well within the 32.
std::string local_time(QueueTime when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// The customer's name and the total as the order gives them; empty where
// the order (which may be one that could not be read) has none.
std::pair<std::string, std::string> customer_and_total(const std::string& order_json) {
    try {
        const Value order = parse_json(order_json);
        if (!order.is_object()) return {};
        std::string customer;
        if (const Value* c = order.find("customer"); c && c->is_object()) {
            if (const Value* name = c->find("name"); name && name->is_text()) customer = name->as_text();
        }
        std::string total;
        // A text total is shown as it stands, without the quotes to_json() would put around it;
        // any other value, such as the number 12.5, is shown as its JSON. A missing or null total
        // leaves the cell empty.
        if (const Value* t = order.find("total"); t && !t->is_null()) total = t->is_text() ? t->as_text() : to_json(*t);
        return {customer, total};
    } catch (const std::exception&) {
        // One unreadable order costs only its own two cells: the exception must not reach
        // order_rows(), where it would fail the whole list.
        return {};
    }
}

// Builds the text in a fixed order: the state's name, then who holds the order, then ": " and the
// last failure. A printed order may still carry the failure of an earlier attempt, which is left
// out, as its cause no longer matters.
std::string state_text(const QueuedOrder& order) {
    std::string text(state_name(order.state));
    if (order.holder == OrderHolder::other_running) text += " (in another window)";
    if (order.holder == OrderHolder::earlier_run && order.state != OrderState::printed &&
        order.state != OrderState::unprintable) {
        text += " (from an earlier run)";
    }
    if (order.last_failure && order.state != OrderState::printed) text += ": " + *order.last_failure;
    return text;
}

}  // namespace

OrdersWindow::OrdersWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    // Closing destroys the window, even with a query still under way; off_the_event_loop() then
    // finds its QPointer null and drops the answer.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Orders"));
    resize(720, 400);
    auto* column = new QVBoxLayout(this);
    table = new QTableWidget(0, static_cast<int>(COLUMNS.size()), this);
    table->setHorizontalHeaderLabels(COLUMNS);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // selected_order() looks at the first selected range only, which is enough as long as a single
    // row can be selected.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    column->addWidget(table);
    auto* buttons = new QHBoxLayout;
    print_again_button = new QPushButton(QStringLiteral("Print again"), this);
    retry_button = new QPushButton(QStringLiteral("Retry now"), this);
    buttons->addWidget(print_again_button);
    buttons->addWidget(retry_button);
    buttons->addStretch(1);
    column->addLayout(buttons);
    QObject::connect(print_again_button, &QPushButton::clicked, this, [this] { print_again(); });
    QObject::connect(retry_button, &QPushButton::clicked, this, [this] { retry_now(); });
    refresh_timer_ = new QTimer(this);
    QObject::connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
    // Started before the first refresh(), which may fail at once: show_failure() stops the timer,
    // and a start after it would undo that.
    refresh_timer_->start(2000);
    refresh();
}

// What a row shows, made off the event loop.
struct OrderRow {
    std::int64_t id = 0;
    // In the order of COLUMNS.
    std::string cells[6];
};

namespace {

// Keeps the order of `orders`. Parsing each order's JSON is done here, on the pool thread, so that
// a long list does not hold up the event loop.
std::vector<OrderRow> order_rows(const std::vector<QueuedOrder>& orders) {
    std::vector<OrderRow> rows;
    rows.reserve(orders.size());
    for (const QueuedOrder& order : orders) {
        const auto [customer, total] = customer_and_total(order.order_json);
        rows.push_back({order.id,
                        {order.receipt_number ? std::to_string(*order.receipt_number) : "",
                         local_time(order.received_at), customer, total, state_text(order),
                         std::to_string(order.attempts)}});
    }
    return rows;
}

// Runs `query` on a thread of its own (the queue's database may make it
// wait, for seconds when another program writes it) and hands what it gives,
// or its failure, to `done` on the event loop, unless `window` is gone by then.
template <typename Result>
void off_the_event_loop(QPointer<QWidget> window, std::function<Result()> query,
                        std::function<void(Result)> done, std::function<void(std::exception_ptr)> failed) {
    // The global pool, which the application waits for as it ends.
    QThreadPool::globalInstance()->start([window, query = std::move(query), done = std::move(done),
                                          failed = std::move(failed)] {
        // Either this or `failure` is set when the step is posted, so the result is only taken out
        // when there is no failure.
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
            result = query();
        } catch (...) {
            failure = std::current_exception();
        }
        // Posted to the application object and not to the window, which may be destroyed on its
        // own thread at this very moment.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window, result = std::move(result), failure, done, failed]() mutable {
                // Checked on the event loop, where the window is also destroyed: it cannot vanish
                // between this check and the call, so `done` and `failed` may use the `this` they
                // captured.
                if (!window) return;
                if (failure) failed(failure);
                else done(std::move(*result));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace

void OrdersWindow::refresh() {
    // However many calls come while a query runs, they add up to one further read: with three
    // calls, the first sets refresh_again_ and the others change nothing.
    if (querying_) {
        // Read again once the query under way is in.
        refresh_again_ = true;
        return;
    }
    // The query holds this shared pointer, so the queue outlives it on the pool thread whatever
    // happens to the window.
    std::shared_ptr<OrderQueue> queue;
    try {
        queue = desktop_printing().worker().shared_queue();
    } catch (...) {
        show_failure(std::current_exception());
        return;
    }
    // Set only once the queue is in hand: had worker() thrown with the flag already set, no query
    // would ever clear it and every later refresh() would return early.
    querying_ = true;
    off_the_event_loop<std::vector<OrderRow>>(
        this, [queue] { return order_rows(queue->recent(ORDERS_WINDOW_DAYS)); },
        [this](std::vector<OrderRow> rows) {
            // Cleared before the refresh() below, which would otherwise only ask for another read
            // and start none.
            querying_ = false;
            show_rows(rows);
            if (std::exchange(refresh_again_, false)) refresh();
        },
        [this](std::exception_ptr failure) {
            querying_ = false;
            // A read asked for meanwhile is dropped, as it would follow the failure at once and
            // could bring up a second error.
            refresh_again_ = false;
            show_failure(failure);
        });
}

void OrdersWindow::show_failure(const std::exception_ptr& failure) {
    // Said once in the log; the list stays as it was.
    refresh_timer_->stop();
    gui_logger().error(failure_message(failure), failure);
    dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(failure)));
}

void OrdersWindow::show_rows(const std::vector<OrderRow>& rows) {
    // Remembered by queue id, since rows move: when one new order comes in at the top, the order
    // selected in row 2 is found again in row 3.
    const std::optional<std::int64_t> selected = selected_order();
    table->setRowCount(static_cast<int>(rows.size()));
    ids_.clear();
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const OrderRow& order = rows[static_cast<std::size_t>(row)];
        ids_.push_back(order.id);
        for (int c = 0; c < static_cast<int>(std::size(order.cells)); ++c) {
            // The table owns the item and deletes the one it replaces.
            table->setItem(row, c, new QTableWidgetItem(to_qtext(order.cells[c])));
        }
    }
    if (selected) select_order(*selected);
    // Counts lists actually shown; a failed query leaves it unchanged.
    ++refreshes_;
}

std::optional<std::int64_t> OrdersWindow::selected_order() const {
    const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
    if (ranges.isEmpty()) return std::nullopt;
    const int row = ranges.front().topRow();
    // A table row without an entry in ids_ counts as no selection instead of reading past the end.
    if (row < 0 || row >= static_cast<int>(ids_.size())) return std::nullopt;
    return ids_[static_cast<std::size_t>(row)];
}

// When the order is not listed, the selection is left as it is.
bool OrdersWindow::select_order(std::int64_t id) {
    for (std::size_t row = 0; row < ids_.size(); ++row) {
        if (ids_[row] == id) {
            table->selectRow(static_cast<int>(row));
            return true;
        }
    }
    return false;
}

// The id is taken now and carried along by value, so a selection changed during the write does not
// change which order prints.
void OrdersWindow::print_again() {
    const std::optional<std::int64_t> id = selected_order();
    if (!id) {
        dialogs().information(this, QStringLiteral("Orders"), QStringLiteral("Select the order to print again."));
        return;
    }
    PrintingWorker* worker = nullptr;
    try {
        worker = &desktop_printing().worker();
    } catch (...) {
        gui_logger().error(failure_message(std::current_exception()), std::current_exception());
        dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(std::current_exception())));
        return;
    }
    std::shared_ptr<OrderQueue> queue = worker->shared_queue();
    off_the_event_loop<bool>(
        this,
        [queue, id = *id] {
            queue->print_again(id);
            // A value only because off_the_event_loop() stores a result, which cannot be void;
            // `done` ignores it.
            return true;
        },
        [this, worker, id = *id](bool) {
            gui_logger().info("Order " + std::to_string(id) + " queued to print again");
            // Only after the write is through, so that the worker finds the order when it looks.
            worker->wake();
            refresh();
        },
        [this](std::exception_ptr failure) {
            // Unlike show_failure(), this leaves the timer running: a failed write does not mean
            // the list cannot be read.
            gui_logger().error(failure_message(failure), failure);
            dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(failure)));
            refresh();
        });
}

// Asks the worker directly, without a pool thread. No refresh() follows; the order's new state
// comes with the timer's next read.
void OrdersWindow::retry_now() {
    try {
        desktop_printing().worker().retry_now();
    } catch (...) {
        gui_logger().error(failure_message(std::current_exception()), std::current_exception());
        dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(std::current_exception())));
    }
}

}  // namespace tallyslip::gui
