/*
 * Works out the queue's file path and its retention in days; a failed folder lookup leaves as a
 * QueueError, while errors from reading the setting pass through unchanged.
 */
#include "tallyslip/queue/queue_settings.hpp"

#include <stdexcept>

#include "tallyslip/queue/queue_error.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

std::string default_queue_path() {
    try {
        return user_state_folder() + "/orders.sqlite3";
    } catch (const std::runtime_error& e) {
        throw QueueError(std::string("cannot locate the order queue: ") + e.what());
    }
}

int queue_keep_days() { return static_cast<int>(whole_number_setting("queue", "keep_days")); }

}  // namespace tallyslip
