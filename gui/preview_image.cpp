#include "gui/preview_image.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "gui/desktop_temp.hpp"
#include "gui/qt_text.hpp"
#include "gui/window_size.hpp"
#include "tallyslip/image/area_resize.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"

namespace tallyslip::gui {

PreparedPreview prepare_preview_image(const std::string& image_path, int max_image_height) {
    std::lock_guard lock(render_mutex());
    const std::shared_ptr<const RgbImage> receipt = read_png_remembered(image_path);
    PreparedPreview prepared;
    prepared.height = preview_height(receipt->width, receipt->height, max_image_height);
    const std::string preview_path = join_path(desktop_temp_dir(), "preview.png");
    const RgbImage preview = resize_area(*receipt, PREVIEW_WIDTH, prepared.height);
    write_png(preview_path, preview);
    // The very pixels just written to preview.png, without reading it back,
    // already in the format the screen's pixmaps use, so that the event loop
    // only has to copy them.
    prepared.image = QImage(preview.pixels.data(), preview.width, preview.height, preview.width * 3,
                            QImage::Format_RGB888)
                         .convertToFormat(QImage::Format_RGB32);
    if (prepared.image.isNull()) throw std::runtime_error("cannot make the preview " + preview_path);
    return prepared;
}

}  // namespace tallyslip::gui
