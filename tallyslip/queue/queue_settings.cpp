#include "tallyslip/queue/queue_settings.hpp"

#include <cstdlib>
#include <optional>

#include "tallyslip/queue/queue_error.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

namespace {
// A hundred years: enough for any shop, small enough that no sum overflows.
constexpr int kMostKeepDays = 36500;
}  // namespace

std::string default_queue_path() {
    if (std::optional<std::string> base = xdg_base_folder("XDG_STATE_HOME")) return *base + "/tallyslip/orders.sqlite3";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw QueueError("cannot locate the order queue: neither XDG_STATE_HOME nor HOME is set");
    return std::string(home) + "/.local/state/tallyslip/orders.sqlite3";
}

int queue_keep_days() {
    return static_cast<int>(whole_number_config_value("queue", "keep_days", DEFAULT_KEEP_DAYS, 1, kMostKeepDays,
                                                      "a whole number of days from 1 to " +
                                                          std::to_string(kMostKeepDays)));
}

}  // namespace tallyslip
