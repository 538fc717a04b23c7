#pragma once

#include <functional>
#include <string>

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

}  // namespace tallyslip::gui
