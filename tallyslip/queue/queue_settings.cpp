#include "tallyslip/queue/queue_settings.hpp"

#include <algorithm>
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
    const std::optional<std::string> text = get_config_value("queue", "keep_days");
    if (!text) return DEFAULT_KEEP_DAYS;
    const bool digits = !text->empty() && text->size() <= 5 &&
                        std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
    const int days = digits ? std::stoi(*text) : 0;
    if (days < 1 || days > kMostKeepDays)
        throw ConfigError("keep_days in section [queue] of " + get_config_file_path_by_platform() +
                          " must be a whole number of days from 1 to " + std::to_string(kMostKeepDays) + ", not \"" +
                          *text + "\"");
    return days;
}

}  // namespace tallyslip
