/*
 * Keeps one process-wide Dialogs object that callers reach through dialogs() and tests exchange
 * through set_dialogs(). The Qt version passes each call to a modal Qt dialog, while the scripted
 * one records the call first and then takes its answer from the front of a queue.
 */
#include "gui/common/dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>

namespace tallyslip::gui {
namespace {
std::unique_ptr<Dialogs>& installed() {
    static std::unique_ptr<Dialogs> d = std::make_unique<QtDialogs>();
    return d;
}
}  // namespace

Dialogs& dialogs() { return *installed(); }

std::unique_ptr<Dialogs> set_dialogs(std::unique_ptr<Dialogs> replacement) {
    // Keeps the installed pointer from ever being null, since dialogs() dereferences it unchecked.
    if (!replacement) replacement = std::make_unique<QtDialogs>();
    // After the swap the caller owns the previous object, so references obtained from dialogs()
    // earlier last only as long as the caller keeps it.
    std::swap(installed(), replacement);
    return replacement;
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
}

QString QtDialogs::open_file(QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

void ScriptedDialogs::record(Shown s) {
    shown_.push_back(s);
    // The observer gets a reference into shown_, which clearing the list or recording another
    // dialog invalidates.
    if (observer_) observer_(shown_.back());
}

void ScriptedDialogs::error(QWidget*, const QString& title, const QString& text) { record({"error", title, text}); }

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text) {
    record({"information", title, text});
}

bool ScriptedDialogs::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    record({"question", title, text});
    // Looked at only after record(), so an observer can still queue the answer to the very
    // question it is being told about.
    if (answers_.empty()) return false;
    bool yes = answers_.front();
    answers_.pop_front();
    return yes;
}

QString ScriptedDialogs::open_file(QWidget*, const QString& filter) {
    record({"open_file", QString(), filter});
    if (files_.empty()) return QString();
    QString path = files_.front();
    files_.pop_front();
    return path;
}

}  // namespace tallyslip::gui
