/*
 * Parses an order's JSON and copies out the customer's name, phone and total, turning a parse
 * error into an empty summary so that the schema migration and the copying of damaged rows carry
 * on past it.
 */
#include "tallyslip/queue/order_summary.hpp"

#include <exception>

#include "tallyslip/order/value.hpp"

namespace tallyslip {

OrderSummary summarize_order(std::string_view order_json) noexcept {
    try {
        const Value order = parse_json(order_json);
        if (!order.is_object()) return {};
        OrderSummary summary;
        if (const Value* customer = order.find("customer"); customer && customer->is_object()) {
            if (const Value* name = customer->find("name"); name && name->is_text()) summary.customer = name->as_text();
            if (const Value* phone = customer->find("phone"); phone && phone->is_text())
                summary.phone = phone->as_text();
        }
        // A null total stays empty rather than being listed as "null". Text is copied without its
        // JSON quotes, so "12.50" gives 12.50; any other kind, even an array, is written out as
        // JSON.
        if (const Value* total = order.find("total"); total && !total->is_null())
            summary.total = total->is_text() ? total->as_text() : to_json(*total);
        return summary;
    } catch (const std::exception&) {
        // An order that cannot be read is listed all the same, with nothing here.
        return {};
    }
}

}  // namespace tallyslip
