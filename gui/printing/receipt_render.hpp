#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip::gui {

// Renders the receipt of one order with sequence number `number`
// (order_to_blocks, then create_full_image into `image_file_name`, by
// default the core's default receipt file) and hands its path to `use`.
//
// Band files and the default receipt file have fixed names, so the main
// window (event-loop thread) and the live-order dialog (its receive thread)
// render one at a time: this holds the core's render lock from the
// rendering until `use` returns, so `use` reads back the very receipt just
// made. Keep `use` short and never wait in it for another thread (such as a
// hand-over to the event loop): that thread may be waiting for the lock. A
// receipt needed after `use` returns goes into a file of its own.
void with_rendered_receipt(const Value& order, long long number, const std::function<void(const std::string&)>& use,
                           const std::string& image_file_name = {});

// A receipt file of one queued order's own in the working folder,
// "<prefix>-<order id>.png": the printing worker renders the next order
// while the one before it is still read from its file.
std::string queued_receipt_file(std::string_view prefix, std::int64_t order_id);

}  // namespace tallyslip::gui
