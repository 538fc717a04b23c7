#pragma once

#include <string>

namespace tallyslip {

// TEMP_PATH: the environment variable TEMP_PATH, or "/tmp"; read once.
const std::string& temp_path();
// CURRENT_TIMESTAMP: local start-up time as "%Y%m%d%H%M%S"; fixed once.
const std::string& current_timestamp();
// DEFAULT_SAVE_TO: temp_path() joined with current_timestamp().
const std::string& default_save_to();

// The core library's start-up: Settings, the loggers tallyslip.print and
// tallyslip.order_decoder, the batch save directory. Runs once per process;
// throws with a message naming what failed.
void start_core();

}  // namespace tallyslip
