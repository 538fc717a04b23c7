/*
 * Names a receipt by its number and adds the order id when that is text or a whole number fit to
 * show. The JSON overload parses first and falls back to the bare number if anything throws.
 */
#include "tallyslip/order/receipt_label.hpp"

#include <algorithm>
#include <exception>

#include "tallyslip/order/order_decoder.hpp"

namespace tallyslip {

std::string receipt_label(long long number, const Value& order) {
    std::string label = "receipt " + std::to_string(number);
    const Value* id = order.is_object() ? order.find("orderId") : nullptr;
    if (!id || !(id->is_text() || id->type() == Value::Type::WholeNumber)) return label;
    const std::string text = value_to_text(*id);
    // The limit counts bytes. Bytes from 0x80 up pass, so a Hangul id is shown.
    const bool showable = !text.empty() && text.size() <= 200 && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (showable) label += " (order " + text + ")";
    return label;
}

std::string receipt_label(long long number, std::string_view order_json) {
    try {
        return receipt_label(number, parse_json(order_json));
    } catch (const std::exception&) {
        return "receipt " + std::to_string(number);
    }
}

}  // namespace tallyslip
