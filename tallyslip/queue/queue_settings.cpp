#include "tallyslip/queue/queue_settings.hpp"

#include <cstdlib>
#include <optional>

#include "tallyslip/queue/queue_error.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

std::string default_queue_path() {
    if (std::optional<std::string> base = xdg_base_folder("XDG_STATE_HOME")) return *base + "/tallyslip/orders.sqlite3";
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw QueueError("cannot locate the order queue: neither XDG_STATE_HOME nor HOME is set");
    return std::string(home) + "/.local/state/tallyslip/orders.sqlite3";
}

int queue_keep_days() {
    return static_cast<int>(whole_number_setting("queue", "keep_days"));
}

}  // namespace tallyslip
