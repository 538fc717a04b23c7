/*
 * Turns a click or a drag and drop into one local path for the file handler. A click asks the file
 * dialog; a drop is first accepted by the drag events, then reduced to paths by dropped_paths, of
 * which the first is used. With no handler set, neither way opens anything.
 */
#include "gui/main_window/file_drop_zone.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>

#include "gui/common/dialogs.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/common/qt_text.hpp"

namespace tallyslip::gui {
namespace {

std::string local_path(const QString& path) { return from_qpath(path); }

// A looser test than dropped_paths: a dragged web link passes here, yields no local path, and ends
// as a logged, ignored drop.
bool carries_files(const QMimeData* data) { return data && (data->hasUrls() || data->hasText()); }

}  // namespace

FileDropZone::FileDropZone(QWidget* parent, const QString& text, const QString& background)
    : QPushButton(text, parent) {
    setAcceptDrops(true);
    setStyleSheet("background-color: " + background + ";");
    connect(this, &QPushButton::clicked, this, [this] { file_chooser(); });
}

void FileDropZone::file_chooser() {
    const QString path = dialogs().open_file(window(), "TallySlip files (*.vendora)");
    if (path.isEmpty()) return;
    if (file_handler_) file_handler_(local_path(path));
}

// URLs take precedence over text: when the data has any, the text is not consulted, even if none
// of them is local. A text starting with "file:" in any letter case is converted to a path; other
// text is taken as a path itself.
std::vector<std::string> FileDropZone::dropped_paths(const QMimeData& mime) {
    std::vector<std::string> paths;
    if (mime.hasUrls()) {
        for (const QUrl& url : mime.urls()) {
            if (url.isLocalFile()) paths.push_back(local_path(url.toLocalFile()));
        }
        return paths;
    }
    // Plain text: a path dragged from a text, or one file URI written as text.
    const QString text = mime.text().trimmed();
    if (text.isEmpty()) return paths;
    const QUrl url(text);
    if (text.startsWith("file:", Qt::CaseInsensitive) && url.isLocalFile()) {
        paths.push_back(local_path(url.toLocalFile()));
    } else {
        paths.push_back(local_path(mime.text()));
    }
    return paths;
}

void FileDropZone::drop(const QMimeData& mime) {
    if (!file_handler_) return;
    const std::vector<std::string> paths = dropped_paths(mime);
    if (paths.empty()) {
        gui_logger().warning("Drop ignored: no local file in it");
        return;
    }
    for (std::size_t i = 1; i < paths.size(); ++i) {
        gui_logger().warning("File ignored: " + paths[i] + " (one file is opened at a time)");
    }
    file_handler_(paths.front());
}

void FileDropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (carries_files(event->mimeData())) event->acceptProposedAction();
}

// Qt asks again as the pointer moves, so this applies the same test as dragEnterEvent.
void FileDropZone::dragMoveEvent(QDragMoveEvent* event) {
    if (carries_files(event->mimeData())) event->acceptProposedAction();
}

void FileDropZone::dropEvent(QDropEvent* event) {
    if (!carries_files(event->mimeData())) return;
    event->acceptProposedAction();
    drop(*event->mimeData());
}

}  // namespace tallyslip::gui
