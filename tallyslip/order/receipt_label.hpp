#pragma once

// How messages name the receipt of an order: by its receipt number, which
// the operator sees on the paper, and the order's own id, which the shop's
// service knows it by. A file name says neither: every receipt of a run or
// of a live dialog goes through the same file.

#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip {

// "receipt 3 (order 1234)"; "receipt 3" when the order has no id that can
// be shown (missing, null, empty, or text with control characters, which
// would break the log line).
std::string receipt_label(long long number, const Value& order);
// The same for an order as received, from its JSON text; "receipt 3" when
// the text is not a JSON object.
std::string receipt_label(long long number, std::string_view order_json);

}  // namespace tallyslip
