#pragma once

// The Receipt blocks of one Order.

#include <string>
#include <string_view>
#include <vector>

#include "tallyslip/image/block.hpp"
#include "tallyslip/order/order_decoder.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip {

// `text` as one path segment of a web address: every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") written as %XX, so that
// ordinary ids stay as they are. "." and ".." fail with an OrderError that
// names `label`.
std::string url_path_segment(std::string_view text, std::string_view label);

// The Receipt blocks of one Order with sequence number `order_no`: head,
// body, extra attributes (unless absent), QR, number and footer. Reads the
// Order; the band files it names lie in the process's working folder
// (working_folder.hpp), which it creates on first use. Throws OrderError.
std::vector<Block> order_to_blocks(const Value& order, long long order_no);

}  // namespace tallyslip
