#include "gui/main_window/image_preview_frame.hpp"

#include <QResizeEvent>
#include <QVBoxLayout>

#include "gui/common/gui_logger.hpp"

namespace tallyslip::gui {

ImagePreviewFrame::ImagePreviewFrame(QWidget* parent) : QFrame(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
}

void ImagePreviewFrame::clear() {
    // Deleted at once, not later: the frame never holds two labels, not even
    // until the next turn of the event loop.
    const auto children = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) delete child;
}

void ImagePreviewFrame::place(QWidget* widget) { layout_->addWidget(widget, 0, Qt::AlignTop | Qt::AlignHCenter); }

void ImagePreviewFrame::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    on_resize(event);
}

void ImagePreviewFrame::on_resize(QResizeEvent* event) {
    gui_logger().debug("Frame resized: " + std::to_string(event->size().width()) + "x" +
                       std::to_string(event->size().height()));
}

}  // namespace tallyslip::gui
