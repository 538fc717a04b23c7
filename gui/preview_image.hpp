#pragma once

#include <QImage>

#include <string>

namespace tallyslip::gui {

// A receipt scaled for the preview area and written to preview.png in the
// desktop temporary directory, with the very pixels written there.
struct PreparedPreview {
    QImage image;
    int height = 0;
};

// The slow half of showing a preview, fit for any thread: reads the receipt
// PNG at `image_path`, scales it to the preview width (390) and a height of
// h * 390 / w truncated, at most `max_image_height`, and writes preview.png.
// Holds the core's render lock meanwhile, so previews of the main
// window and of the live-order dialog never write preview.png at once.
PreparedPreview prepare_preview_image(const std::string& image_path, int max_image_height);

}  // namespace tallyslip::gui
