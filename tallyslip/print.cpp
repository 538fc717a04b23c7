/*
 * Looks up the logger tallyslip.print and keeps its address file-locally.
 */
#include "tallyslip/print.hpp"

#include "tallyslip/log.hpp"

namespace tallyslip {
namespace {
Logger* g_logger = nullptr;
}
void init_print_logger() { g_logger = &get_logger("tallyslip.print"); }
}  // namespace tallyslip
