#include "gui/receipt_render.hpp"

#include <mutex>

#include "tallyslip/main.hpp"
#include "tallyslip/renderer.hpp"

namespace tallyslip::gui {
namespace {
// Stands in for the core's process-wide render lock until the core offers
// one; this is the only place that takes it.
std::mutex g_render_mutex;
}  // namespace

std::string render_receipt(const Value& order, long long number) {
    std::lock_guard lock(g_render_mutex);
    return create_full_image(order_to_blocks(order, number));
}

}  // namespace tallyslip::gui
