#include "gui/preview_image.hpp"

#include <mutex>
#include <stdexcept>

#include "gui/desktop_temp.hpp"
#include "gui/qt_text.hpp"
#include "gui/window_size.hpp"
#include "tallyslip/image_ops.hpp"
#include "tallyslip/platform.hpp"
#include "tallyslip/png_io.hpp"
#include "tallyslip/renderer.hpp"

namespace tallyslip::gui {

PreparedPreview prepare_preview_image(const std::string& image_path, int max_image_height) {
    std::lock_guard lock(render_mutex());
    const RgbImage receipt = read_png(image_path);
    PreparedPreview prepared;
    prepared.height = preview_height(receipt.width, receipt.height, max_image_height);
    const std::string preview_path = join_path(desktop_temp_dir(), "preview.png");
    write_png(preview_path, resize_bicubic(receipt, PREVIEW_WIDTH, prepared.height));
    prepared.image = QImage(to_qpath(preview_path));
    if (prepared.image.isNull()) throw std::runtime_error("cannot load the preview " + preview_path);
    return prepared;
}

}  // namespace tallyslip::gui
