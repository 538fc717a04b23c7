#pragma once

#include <QMenuBar>

class QAction;
class QMenu;

namespace tallyslip::gui {

class App;

// The main window's menu bar: one "File" menu with Settings, Connect,
// Orders... and Exit. Settings and Connect each open a new dialog that holds the
// application's input grab until it is destroyed, so while one is open the
// main window, this bar included, takes no input and no second dialog can
// be opened beside it. Both return at once.
class FileMenu : public QMenuBar {
    Q_OBJECT
public:
    explicit FileMenu(App* master, QWidget* parent = nullptr);

    // Opens a new settings dialog. A setting that cannot be read shows an
    // "Error" box naming it, and no dialog opens.
    void config();
    // Opens a new live-order dialog over the main window.
    void connect();
    // Opens the Orders window beside the main window, which stays usable.
    void orders();

    QMenu* file_menu = nullptr;
    QAction* settings_action = nullptr;
    QAction* connect_action = nullptr;
    QAction* orders_action = nullptr;
    QAction* exit_action = nullptr;

private:
    App* master_;
};

// Shows `dialog` with the application's input grab (window-modal for the
// whole application) and returns at once. Both dialogs destroy themselves
// when they close, which releases the grab.
void show_with_input_grab(QWidget* dialog);

}  // namespace tallyslip::gui
