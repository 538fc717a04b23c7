#pragma once

namespace tallyslip {
// Obtains the logger tallyslip.order_decoder; called once by the core start-up.
void init_order_decoder_logger();
}  // namespace tallyslip
