#pragma once

#include <QFrame>

class QVBoxLayout;

namespace tallyslip::gui {

// The area that holds the preview image: exactly one label at a time, at
// its top and centred.
class ImagePreviewFrame : public QFrame {
    Q_OBJECT
public:
    explicit ImagePreviewFrame(QWidget* parent);

    // Destroys every widget inside the frame.
    void clear();
    // Places `widget` at the top of the frame, centred; the frame owns it.
    void place(QWidget* widget);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void on_resize(QResizeEvent* event);

    QVBoxLayout* layout_;
};

}  // namespace tallyslip::gui
