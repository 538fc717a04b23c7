#pragma once

// Where the order queue lies and how long it keeps printed orders.

#include <string>

#include "tallyslip/system/setting_keys.hpp"

namespace tallyslip {

inline constexpr int DEFAULT_KEEP_DAYS = static_cast<int>(whole_number_fallback(setting_key("queue", "keep_days")));

// How long a call waits for another process's transaction before failing.
inline constexpr int QUEUE_BUSY_TIMEOUT_MS = 10000;

// $XDG_STATE_HOME/tallyslip/orders.sqlite3, by default under
// ~/.local/state. Throws QueueError when HOME is needed and not set.
std::string default_queue_path();

// `keep_days` of section [queue]: how many days printed orders stay in the
// queue; DEFAULT_KEEP_DAYS when the key is missing. Throws ConfigError naming
// the Settings file when the value is not a whole number of days from 1.
int queue_keep_days();

}  // namespace tallyslip
