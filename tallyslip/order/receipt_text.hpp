#pragma once

// The receipt text of one Order.

#include <string>

#include "tallyslip/order/order_decoder.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip {

// The receipt text of one Order: lines joined by line feeds, none at the end.
// Throws OrderError naming the missing key or the fault.
std::string decode_order(const Value& order);

}  // namespace tallyslip
