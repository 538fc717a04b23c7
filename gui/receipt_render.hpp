#pragma once

#include <string>

#include "tallyslip/value.hpp"

namespace tallyslip::gui {

// The receipt of one order with sequence number `number`: order_to_blocks,
// then create_full_image into the default receipt file. Returns its path.
// Compositions write fixed file names, so the main window (event-loop
// thread) and the live-order dialog (its receive thread) must render one at
// a time: every rendering of the desktop program goes through here.
std::string render_receipt(const Value& order, long long number);

}  // namespace tallyslip::gui
