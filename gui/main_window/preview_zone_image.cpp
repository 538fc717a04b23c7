/*
 * Builds the preview's white placeholder by way of a file: the PNG has to be written before the
 * pixmap is made, since QPixmap reads the path as it is constructed.
 */
#include "gui/main_window/preview_zone_image.hpp"

#include <QPixmap>

#include "gui/common/desktop_temp.hpp"
#include "gui/common/qt_text.hpp"
#include "gui/common/window_size.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/image/png_io.hpp"

namespace tallyslip::gui {

PreviewZoneImage::PreviewZoneImage(QWidget* parent, int height) : QLabel(parent) {
    const std::string path = join_path(desktop_temp_dir(), "blank.png");
    write_png(path, RgbImage(PREVIEW_WIDTH, height, 255, 255, 255));
    setPixmap(QPixmap(to_qpath(path)));
    setFixedHeight(height);
}

}  // namespace tallyslip::gui
