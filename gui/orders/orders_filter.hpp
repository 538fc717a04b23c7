#pragma once

// The Orders window's search: the rows of an OrdersModel that the text typed
// finds (OrdersModel::matches), in the model's order. New and changed rows
// are looked at as they come.

#include <QSortFilterProxyModel>

#include "gui/orders/orders_model.hpp"

namespace tallyslip::gui {

class OrdersFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit OrdersFilter(OrdersModel* model, QObject* parent = nullptr);

    void set_search(const QString& typed);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    OrdersModel* model_;
    OrderSearch search_;
};

}  // namespace tallyslip::gui
