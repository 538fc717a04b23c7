#pragma once

namespace tallyslip {
class Logger;

// Obtains the logger tallyslip.print; called once by the core start-up.
void init_print_logger();
}  // namespace tallyslip
