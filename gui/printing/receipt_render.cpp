/*
 * Renders one order's receipt under the core's render lock and names the files that queued
 * receipts go to.
 */
#include "gui/printing/receipt_render.hpp"

#include <filesystem>
#include <mutex>

#include "tallyslip/main.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip::gui {

void with_rendered_receipt(const Value& order, long long number, const std::function<void(const std::string&)>& use,
                           const std::string& image_file_name) {
    std::lock_guard lock(render_mutex());
    const std::string path = create_full_image(order_to_blocks(order, number), image_file_name);
    // Still under the lock; an empty `use` is skipped, for callers that want only the file.
    if (use) use(path);
}

// Prefix "live-order-2" and order 17 give "live-order-2-17.png".
std::string queued_receipt_file(std::string_view prefix, std::int64_t order_id) {
    return (std::filesystem::path(working_folder()) / (std::string(prefix) + "-" + std::to_string(order_id) + ".png"))
        .string();
}

}  // namespace tallyslip::gui
