#pragma once

// The Receipt blocks of one Order.

#include <vector>

#include "tallyslip/block.hpp"
#include "tallyslip/order_decoder.hpp"
#include "tallyslip/value.hpp"

namespace tallyslip {

// The Receipt blocks of one Order with sequence number `order_no`: head,
// body, extra attributes (unless absent), QR, number and footer. Reads the
// Order; the band files it names lie in the process's working folder
// (working_folder.hpp), which it creates on first use. Throws OrderError.
std::vector<Block> order_to_blocks(const Value& order, long long order_no);

}  // namespace tallyslip
