/*
 * Turns a receipt PNG into a screen image plus the RGB pixels it came from, then writes those
 * pixels to preview.png. Reading and writing each take the render lock separately, and the scaling
 * between them runs without it.
 */
#include "gui/common/preview_image.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "gui/common/desktop_temp.hpp"
#include "gui/common/qt_text.hpp"
#include "gui/common/window_size.hpp"
#include "tallyslip/image/area_resize.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"

namespace tallyslip::gui {

PreparedPreview scale_preview_image(const std::string& image_path, int max_image_height) {
    std::shared_ptr<const RgbImage> receipt;
    {
        std::lock_guard lock(render_mutex());
        receipt = read_png_remembered(image_path);
    }
    PreparedPreview prepared;
    // A 780 x 1000 receipt gives 1000 * 390 / 780 = 500; one 2000 high would give 1000 and is cut
    // to a limit of 860.
    prepared.height = preview_height(receipt->width, receipt->height, max_image_height);
    // The QImage built on this buffer only borrows it, and the conversion makes the copy that is
    // kept. Rows are packed at 390 * 3 = 1170 bytes, so the stride is passed explicitly; Qt would
    // otherwise assume rows aligned to 4 bytes.
    auto preview = std::make_shared<RgbImage>(resize_area(*receipt, PREVIEW_WIDTH, prepared.height));
    // Already in the format the screen's pixmaps use, so that the event loop
    // only has to copy them.
    prepared.image =
        QImage(preview->pixels.data(), preview->width, preview->height, preview->width * 3, QImage::Format_RGB888)
            .convertToFormat(QImage::Format_RGB32);
    if (prepared.image.isNull()) throw std::runtime_error("cannot make the preview of " + image_path);
    prepared.pixels = std::move(preview);
    return prepared;
}

void write_preview_image(const PreparedPreview& prepared) {
    // A default-constructed PreparedPreview has no pixels, and an existing preview.png then stays
    // as it is.
    if (!prepared.pixels) return;
    std::lock_guard lock(render_mutex());
    write_png(join_path(desktop_temp_dir(), "preview.png"), *prepared.pixels);
}

PreparedPreview prepare_preview_image(const std::string& image_path, int max_image_height) {
    PreparedPreview prepared = scale_preview_image(image_path, max_image_height);
    write_preview_image(prepared);
    return prepared;
}

}  // namespace tallyslip::gui
