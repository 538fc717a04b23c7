#include "gui/orders/orders_filter.hpp"

namespace tallyslip::gui {

OrdersFilter::OrdersFilter(OrdersModel* model, QObject* parent) : QSortFilterProxyModel(parent), model_(model) {
    setSourceModel(model);
}

void OrdersFilter::set_search(const QString& typed) {
    OrderSearch search(typed);
    if (search.text == search_.text) return;
    search_ = std::move(search);
    invalidate();
}

bool OrdersFilter::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    // The model's own rows, not their QVariants: thousands of them at each
    // key typed.
    return !source_parent.isValid() && model_->matches(source_row, search_);
}

}  // namespace tallyslip::gui
