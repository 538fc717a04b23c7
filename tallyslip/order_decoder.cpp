/*
 * Keeps a file-local logger pointer, null until init_order_decoder_logger() has run.
 */
#include "tallyslip/order_decoder.hpp"

#include "tallyslip/log.hpp"

namespace tallyslip {
namespace {
Logger* g_logger = nullptr;
}
void init_order_decoder_logger() { g_logger = &get_logger("tallyslip.order_decoder"); }
}  // namespace tallyslip
