#include "gui/common/window_size.hpp"

#include <algorithm>
#include <stdexcept>

namespace tallyslip::gui {

WindowSize window_size_for_screen(int screen_height) {
    if (screen_height >= WINDOW_HEIGHT) return {WINDOW_WIDTH, WINDOW_HEIGHT, MAX_IMAGE_HEIGHT, false};
    // Below 397 pixels the rule leaves no positive preview height; one pixel
    // keeps the preview drawable instead of failing on a negative size.
    return {WINDOW_WIDTH, std::max(screen_height - 150, 1), std::max(screen_height - 246 - 150, 1), true};
}

int preview_height(int image_width, int image_height, int max_image_height) {
    if (image_width <= 0 || image_height <= 0) throw std::invalid_argument("the receipt image is empty");
    const double ratio = static_cast<double>(PREVIEW_WIDTH) / image_width;
    const double h = image_height * ratio;
    const int height = h >= max_image_height ? max_image_height : static_cast<int>(h);
    return std::max(height, 1);
}

}  // namespace tallyslip::gui
