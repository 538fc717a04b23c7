#pragma once

#include <QPushButton>

#include <functional>
#include <string>

class QDropEvent;
class QDragEnterEvent;
class QMimeData;

namespace tallyslip::gui {

// A button that takes a dropped export file and opens the file-open dialog
// when clicked; either way the chosen path goes to the file handler.
class FileDropZone : public QPushButton {
    Q_OBJECT
public:
    using FileHandler = std::function<void(const std::string& path)>;

    // `background`: a colour name or #rrggbb.
    FileDropZone(QWidget* parent, const QString& text, const QString& background);

    void set_file_handler(FileHandler handler) { file_handler_ = std::move(handler); }

    // The file-open dialog with one filter, "TallySlip files" (*.vendora); a
    // chosen path goes to the handler, a cancelled dialog does nothing.
    void file_chooser();

    // A drop: with a handler set, the handler gets the local path of the
    // dropped file. File managers drop a list of URIs (file:///...), never a
    // bare path, so the URI is turned back into the path. Of several files
    // the first is opened and the others are logged as ignored.
    void drop(const QMimeData& mime);

    // The local paths that a drop of `data` names, in the order given.
    static std::vector<std::string> dropped_paths(const QMimeData& mime);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    FileHandler file_handler_;
};

}  // namespace tallyslip::gui
