#pragma once

#include <QImage>

#include <memory>
#include <string>

#include "tallyslip/image/png_io.hpp"

namespace tallyslip::gui {

// A receipt scaled for the preview area, in the format the screen's pixmaps
// use, and the same pixels as they go into preview.png.
struct PreparedPreview {
    QImage image;
    int height = 0;
    std::shared_ptr<const RgbImage> pixels;
};

// The slow half of showing a preview, fit for any thread: reads the receipt
// PNG at `image_path` and scales it to the preview width (390) and a height
// of h * 390 / w truncated, at most `max_image_height`. Holds the core's
// render lock while it reads.
PreparedPreview scale_preview_image(const std::string& image_path, int max_image_height);

// Writes the scaled pixels to preview.png in the desktop temporary
// directory, as the preview is about to be shown. Holds the render lock, so
// previews of the main window and of the printing worker never write
// preview.png at once.
void write_preview_image(const PreparedPreview& prepared);

// Both at once.
PreparedPreview prepare_preview_image(const std::string& image_path, int max_image_height);

}  // namespace tallyslip::gui
