#pragma once

// The core speaks std::string (UTF-8 text, file names as the system's
// bytes); Qt speaks QString. The two crossings, in one place.

#include <QFile>
#include <QString>

#include <string>

namespace tallyslip::gui {

inline QString to_qpath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
inline std::string from_qpath(const QString& path) { return QFile::encodeName(path).toStdString(); }

inline QString to_qtext(const std::string& text) { return QString::fromStdString(text); }
inline std::string from_qtext(const QString& text) { return text.toStdString(); }

}  // namespace tallyslip::gui
