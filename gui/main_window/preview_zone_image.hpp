#pragma once

#include <QLabel>

namespace tallyslip::gui {

// The blank placeholder of the preview area: a white image 390 pixels wide
// and `height` high, written to blank.png in the desktop temporary
// directory and shown from there. The label takes the same height.
class PreviewZoneImage : public QLabel {
    Q_OBJECT
public:
    explicit PreviewZoneImage(QWidget* parent, int height = 860);
};

}  // namespace tallyslip::gui
