#pragma once

#include <stdexcept>
#include <string>

#include "tallyslip/system/temp_path.hpp"

namespace tallyslip {

// CURRENT_TIMESTAMP: local start-up time as "%Y%m%d%H%M%S"; fixed once.
const std::string& current_timestamp();
// DEFAULT_SAVE_TO: temp_path() joined with current_timestamp(), created fresh
// and owner-only by start_core(); when that name is taken, the first free one
// of "<timestamp>-2", "<timestamp>-3", ... Before start-up: the plain name.
const std::string& default_save_to();

// The core library could not start; the message names the step and the path.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The core library's start-up: Settings, the loggers tallyslip.print and
// tallyslip.order_decoder, the removal of abandoned working folders, the
// batch save directory. Runs once per process;
// throws with a message naming what failed.
void start_core();

namespace test_hooks {
// Forgets the start-up values, the Settings store and the named loggers, so
// that one test process can start the core afresh under another environment.
void reset_core_state();
}  // namespace test_hooks

}  // namespace tallyslip
