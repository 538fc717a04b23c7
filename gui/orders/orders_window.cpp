/*
 * Shows the queue's recent orders in a searchable table and acts on the selected one. Rows go from
 * the reading thread into the model, through the filter, to the view; order_changed brings single
 * changes to the model without a new read. A selection goes the other way, from the view's row
 * through the filter to the model's row and the order's id, so the two kinds of row must not be
 * mixed. Printing again writes to the queue off the event loop and then wakes the worker.
 */
#include "gui/orders/orders_window.hpp"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <utility>

#include "gui/common/dialogs.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/orders/off_the_event_loop.hpp"
#include "gui/orders/orders_filter.hpp"
#include "gui/orders/orders_model.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/common/qt_text.hpp"
#include "tallyslip/queue/order_queue.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {

OrdersWindow::OrdersWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    // Closing deletes the window, so work still running on the pool may find its owner gone. The
    // window must be made with new.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Orders"));
    resize(720, 400);
    // Made here, on the event loop; its worker (and the queue) is reached
    // on the model's reading thread.
    DesktopPrinting* printing = &desktop_printing();
    // Whatever this throws, from reaching the worker to reading the queue, comes back as
    // reload_failed.
    model_ =
        new OrdersModel([printing] { return printing->worker().shared_queue()->recent(ORDERS_WINDOW_DAYS); }, this);
    filter_ = new OrdersFilter(model_, this);

    auto* column = new QVBoxLayout(this);
    search = new QLineEdit(this);
    search->setPlaceholderText(QStringLiteral("Search by customer, phone or number"));
    search->setClearButtonEnabled(true);
    column->addWidget(search);
    view = new QTableView(this);
    view->setModel(filter_);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->horizontalHeader()->setStretchLastSection(true);
    // The row's place in the list says nothing the "No." column does not.
    view->verticalHeader()->hide();
    // Rows of one fixed height need no measuring of their contents, and keep_in_sight counts on
    // that height when scrolling by pixels.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    column->addWidget(view);
    auto* buttons = new QHBoxLayout;
    print_again_button = new QPushButton(QStringLiteral("Print again"), this);
    retry_button = new QPushButton(QStringLiteral("Retry now"), this);
    buttons->addWidget(print_again_button);
    buttons->addWidget(retry_button);
    buttons->addStretch(1);
    column->addLayout(buttons);

    QObject::connect(search, &QLineEdit::textChanged, filter_, &OrdersFilter::set_search);
    QObject::connect(print_again_button, &QPushButton::clicked, this, [this] { print_again(); });
    QObject::connect(retry_button, &QPushButton::clicked, this, [this] { retry_now(); });
    // Noted before the rows go in, while the view still has its old layout; -1 when no row stands
    // at the top.
    QObject::connect(filter_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { top_row_ = view->rowAt(0); });
    QObject::connect(filter_, &QAbstractItemModel::rowsInserted, this,
                     [this](const QModelIndex&, int first, int last) { keep_in_sight(first, last - first + 1); });
    QObject::connect(model_, &OrdersModel::reload_failed, this,
                     [this](std::exception_ptr failure) { show_failure(failure); });
    QObject::connect(printing, &DesktopPrinting::order_changed, this, &OrdersWindow::order_changed);
    refresh();
}

void OrdersWindow::refresh() { model_->reload(); }

int OrdersWindow::refreshes() const { return model_->reloads(); }

void OrdersWindow::order_changed(const QueuedOrder& order) { model_->upsert(order); }

// Holds the rows in view still when others come in above them: scrolling by rows, a bar at 7 goes
// to 9 for two new ones. Nothing moves when the list stands at its very top, where new orders
// should appear, when it showed no row, or when the new rows come in below the top one.
void OrdersWindow::keep_in_sight(int first, int count) {
    QScrollBar* bar = view->verticalScrollBar();
    if (bar->value() == 0 || top_row_ < 0 || first > top_row_) return;
    // The scroll bar's range follows the rows only at the next layout.
    view->doItemsLayout();
    // The bar counts rows when scrolling per item, and pixels otherwise.
    const int step = view->verticalScrollMode() == QAbstractItemView::ScrollPerItem
                         ? 1
                         : view->verticalHeader()->defaultSectionSize();
    bar->setValue(bar->value() + count * step);
}

void OrdersWindow::show_failure(const std::exception_ptr& failure) {
    // Said in the log; the list stays as it was.
    gui_logger().error(failure_message(failure), failure);
    dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(failure)));
}

// The view's rows are the filter's, which a search makes differ from the model's, so the index is
// mapped back before order_id is asked.
std::optional<std::int64_t> OrdersWindow::selected_order() const {
    const QModelIndexList rows = view->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    return model_->order_id(filter_->mapToSource(rows.front()).row());
}

// False both for an order that is not listed and for one the present search hides; the search is
// not cleared to show it.
bool OrdersWindow::select_order(std::int64_t id) {
    const int row = model_->row_of(id);
    if (row < 0) return false;
    const QModelIndex shown = filter_->mapFromSource(model_->index(row, 0));
    if (!shown.isValid()) return false;
    view->selectRow(shown.row());
    return true;
}

void OrdersWindow::print_again() {
    // Taken once, before the write: the selection may move to another order while the queue is
    // waited for.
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
    // The work shares ownership of the queue, which so lasts until the write is done even if this
    // window closes first.
    std::shared_ptr<OrderQueue> queue = worker->shared_queue();
    // Its row changes as the printing tells (order_changed).
    off_the_event_loop<bool>(
        this,
        [queue, id = *id] {
            queue->print_again(id);
            return true;
        },
        [worker, id = *id](bool) {
            gui_logger().info("Order " + std::to_string(id) + " queued to print again");
            // Woken only once the write has gone through, so that the worker finds the order in
            // the queue.
            worker->wake();
        },
        [this](std::exception_ptr failure) {
            gui_logger().error(failure_message(failure), failure);
            dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(failure)));
        });
}

void OrdersWindow::retry_now() {
    // Failures are caught here because an exception must not leave a slot that Qt calls.
    try {
        desktop_printing().worker().retry_now();
    } catch (...) {
        gui_logger().error(failure_message(std::current_exception()), std::current_exception());
        dialogs().error(this, QStringLiteral("Error"), to_qtext(failure_message(std::current_exception())));
    }
}

}  // namespace tallyslip::gui
