#pragma once

// File -> "Orders...": the orders of the last days from the order queue,
// newest first, each with its receipt number, when it came, the customer,
// the total, its state with the cause, and its attempts. "Print again"
// queues the selected order's receipt once more (same number); "Retry now"
// makes the printing worker try the order it holds at once instead of after
// its back-off. The list is read again every 2 s while the window is open.
// The queue is read and written on threads of their own, never on the event
// loop: another program writing the database may make them wait.

#include <QWidget>

#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

class QPushButton;
class QTableWidget;
class QTimer;

namespace tallyslip::gui {

struct OrderRow;

// How many days back the window lists orders (older unprinted ones always).
inline constexpr int ORDERS_WINDOW_DAYS = 7;

class OrdersWindow : public QWidget {
    Q_OBJECT
public:
    explicit OrdersWindow(QWidget* parent = nullptr);

    // Reads the queue again, keeping the selected order selected; the rows
    // change once the query is in (refreshes() counts them).
    void refresh();
    int refreshes() const { return refreshes_; }
    void print_again();
    void retry_now();

    // The queue id of the selected order; none when no row is selected.
    std::optional<std::int64_t> selected_order() const;
    // Selects the row of order `id`; false when it is not listed.
    bool select_order(std::int64_t id);

    QTableWidget* table = nullptr;
    QPushButton* print_again_button = nullptr;
    QPushButton* retry_button = nullptr;

private:
    void show_rows(const std::vector<OrderRow>& rows);
    void show_failure(const std::exception_ptr& failure);

    std::vector<std::int64_t> ids_;  // the queue id of each row
    QTimer* refresh_timer_ = nullptr;
    bool querying_ = false;
    bool refresh_again_ = false;
    int refreshes_ = 0;
};

}  // namespace tallyslip::gui
