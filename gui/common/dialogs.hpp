#pragma once

// Every message box, yes/no question and file-open dialog of the desktop
// program goes through this interface. The program shows real dialogs; a
// test installs ScriptedDialogs, sets the next answers beforehand and reads
// back what was shown, so nothing ever blocks waiting for a click.

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace tallyslip::gui {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    // True for Yes.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // The chosen path, or the empty text when the dialog was cancelled.
    // `filter` in Qt's form, e.g. "TallySlip files (*.vendora)".
    virtual QString open_file(QWidget* parent, const QString& filter) = 0;
};

// The dialogs in use: real ones unless a test installed others.
Dialogs& dialogs();
// Installs `replacement` (nullptr: the real dialogs again); gives back the
// previous one.
std::unique_ptr<Dialogs> set_dialogs(std::unique_ptr<Dialogs> replacement);

// QMessageBox and QFileDialog.
class QtDialogs : public Dialogs {
public:
    void error(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& filter) override;
};

// Answers from queues filled beforehand and records everything it was asked.
// A question with no answer queued is answered No, a file dialog with none
// queued is cancelled; both are still recorded.
class ScriptedDialogs : public Dialogs {
public:
    struct Shown {
        QString kind;   // "error", "information", "question" or "open_file"
        QString title;  // for open_file: empty
        QString text;   // for open_file: the filter
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    void set_next_answer(bool yes) { answers_.push_back(yes); }
    void set_next_file(const QString& path) { files_.push_back(path); }
    // Called with each record as it is made, before the dialog "returns".
    void set_observer(std::function<void(const Shown&)> observer) { observer_ = std::move(observer); }

    const std::vector<Shown>& shown() const { return shown_; }
    void clear_shown() { shown_.clear(); }
    // Forgets the answers still queued and what was shown.
    void reset() {
        answers_.clear();
        files_.clear();
        shown_.clear();
    }

    void error(QWidget* parent, const QString& title, const QString& text) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& filter) override;

private:
    void record(Shown s);

    std::deque<bool> answers_;
    std::deque<QString> files_;
    std::vector<Shown> shown_;
    std::function<void(const Shown&)> observer_;
};

}  // namespace tallyslip::gui
