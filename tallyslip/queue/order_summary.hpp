#pragma once

// What the Orders window lists of an order besides its state: the
// customer's name and phone and the total, read from the order's JSON once,
// as the order is queued, and kept in its row.

#include <string>
#include <string_view>

namespace tallyslip {

struct OrderSummary {
    std::string customer;  // customer.name
    std::string phone;     // customer.phone
    std::string total;     // total: text as it is, a number as JSON writes it
};

// Each part empty where the order has none, or it is not text (a number for
// the total), or the order cannot be read at all: any bytes are accepted.
OrderSummary summarize_order(std::string_view order_json) noexcept;

}  // namespace tallyslip
