/*
 * Builds the File menu and opens the window behind each entry. Every entry runs through
 * run_button_action, which gives their failures one common path. Settings and Connect are shown
 * application-modal without blocking the caller, while Orders opens as an ordinary window. The
 * live dialog is also wired to the main window, so its connection text appears in the status line
 * until the dialog is destroyed.
 */
#include "gui/main_window/file_menu.hpp"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <exception>

#include "gui/main_window/app.hpp"
#include "gui/common/button_action.hpp"
#include "gui/settings/config_dialog.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/common/dialogs.hpp"
#include "gui/common/qt_text.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "gui/orders/orders_window.hpp"

namespace tallyslip::gui {

void show_with_input_grab(QWidget* dialog) {
    // Set before show(), because Qt does not apply a modality change to a window that is already
    // visible.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

FileMenu::FileMenu(App* master, QWidget* parent) : QMenuBar(parent ? parent : master), master_(master) {
    file_menu = new QMenu(QStringLiteral("File"), this);
    file_menu->setTearOffEnabled(false);
    settings_action = file_menu->addAction(QStringLiteral("Settings"));
    connect_action = file_menu->addAction(QStringLiteral("Connect"));
    orders_action = file_menu->addAction(QStringLiteral("Orders…"));
    file_menu->addSeparator();
    exit_action = file_menu->addAction(QStringLiteral("Exit"));
    addMenu(file_menu);

    // The QObject:: qualifier is required: this class has its own connect(), which hides the
    // inherited one.
    QObject::connect(settings_action, &QAction::triggered, this,
                     [this] { run_button_action("Settings", [this] { config(); }); });
    QObject::connect(connect_action, &QAction::triggered, this,
                     [this] { run_button_action("Connect", [this] { connect(); }); });
    QObject::connect(orders_action, &QAction::triggered, this,
                     [this] { run_button_action("Orders", [this] { orders(); }); });
    QObject::connect(exit_action, &QAction::triggered, this,
                     [this] { run_button_action("Exit", [this] { master_->quit(); }); });
}

void FileMenu::config() {
    ConfigDialog* dialog = nullptr;
    // The constructor reads the settings, so a SettingReadError leaves no dialog to show or
    // delete. Other exceptions pass on to the caller.
    try {
        dialog = new ConfigDialog(master_);
    } catch (const SettingReadError& e) {
        dialogs().error(master_, QStringLiteral("Error"), to_qtext(e.what()));
        return;
    }
    show_with_input_grab(dialog);
}

void FileMenu::connect() {
    auto* dialog = new WebsocketDialog(master_);
    // The main window's status line tells the connection while the dialog is open.
    if (master_) {
        QPointer<App> app = master_;
        // Shows the starting text at once, since the signal below reports only later changes.
        app->show_connection(dialog->connection_text());
        QObject::connect(dialog, &WebsocketDialog::connection_changed, app,
                         [app](const QString& text) { app->show_connection(from_qtext(text)); });
        // An empty value removes the connection from the status line. With app as context, Qt
        // drops both connections if the main window goes first.
        QObject::connect(dialog, &QObject::destroyed, app, [app] { app->show_connection(std::nullopt); });
    }
    show_with_input_grab(dialog);
}

void FileMenu::orders() {
    auto* window = new OrdersWindow(master_);
    window->show();
    // The orders that could not be printed are listed there, seen now.
    desktop_printing().worker().acknowledge_unprintable();
}

}  // namespace tallyslip::gui
