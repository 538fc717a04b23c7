#pragma once

// File -> "Orders...": the orders of the last days from the order queue,
// newest first, each with its receipt number, when it came, the customer,
// the total, its state with the cause, and its attempts (OrdersModel), and
// a search field that keeps the orders whose customer, phone, number or
// order id hold what is typed. "Print again" queues the selected order's
// receipt once more (same number); "Retry now" makes the printing worker
// try the order it holds at once instead of after its back-off.
//
// The list is read once as the window opens; then the desktop printing
// tells each change of an order's row (order_changed), which updates that
// row alone or adds the order at the top: the selection and the rows in
// sight stay. (Orders that another program running on the same queue
// writes show when the window is opened again, or at refresh().) The queue
// is read and written on threads of their own, never on the event loop:
// another program writing the database may make them wait.

#include <QWidget>

#include <cstdint>
#include <exception>
#include <optional>

#include "gui/printing/queued_order_meta.hpp"

class QLineEdit;
class QPushButton;
class QTableView;

namespace tallyslip::gui {

class OrdersFilter;
class OrdersModel;

// How many days back the window lists orders (older unprinted ones always).
inline constexpr int ORDERS_WINDOW_DAYS = 7;

class OrdersWindow : public QWidget {
    Q_OBJECT
public:
    explicit OrdersWindow(QWidget* parent = nullptr);

    // Reads the whole list again, keeping the selection: changed rows
    // change, new orders come in at the top, once the query is in
    // (refreshes() counts them).
    void refresh();
    int refreshes() const;
    void print_again();
    void retry_now();

    // The queue id of the selected order; none when no row is selected.
    std::optional<std::int64_t> selected_order() const;
    // Selects the row of order `id`; false when it is not listed (or the
    // search leaves it out).
    bool select_order(std::int64_t id);

    // Every order listed, whatever the search; `view` shows those found.
    OrdersModel* model() const { return model_; }

    QLineEdit* search = nullptr;
    QTableView* view = nullptr;
    QPushButton* print_again_button = nullptr;
    QPushButton* retry_button = nullptr;

public Q_SLOTS:
    // `order` as the queue holds it after a change (the printing's word,
    // on the event loop): its row changes, or it comes in at the top.
    void order_changed(const tallyslip::QueuedOrder& order);

private:
    void show_failure(const std::exception_ptr& failure);
    // After rows were added at `first` and below: the rows in sight stay
    // in sight, unless the view was at the top, where new orders show.
    void keep_in_sight(int first, int count);

    OrdersModel* model_ = nullptr;
    OrdersFilter* filter_ = nullptr;
    int top_row_ = 0;  // the top row in sight before rows were added
};

}  // namespace tallyslip::gui
