/*
 * Builds the settings window from one table of rows that drives reading, layout and saving alike.
 * Opening copies each setting's text into config_values, and the fields are then filled from that
 * map. Pressing OK collects the text of the fields, not the map, hands it over as one list of
 * changes and then applies the log level. The map must be loaded before the widgets are made, and
 * the widgets must exist before a save.
 */
#include "gui/settings/config_dialog.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "gui/common/button_action.hpp"
#include "gui/common/dialogs.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/common/qt_text.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {
namespace {

// Section and key locate the setting in the store, while dialog_key indexes config_values; they
// differ for the relay, where "url" in [websocket] is held as "websocket_url". The member pointer
// lets this static table name a field before any dialog exists.
struct Row {
    const char* label;
    const char* section;
    const char* key;
    const char* dialog_key;
    QLineEdit* ConfigDialog::*entry;
};

// On screen and in the save, in this order.
const std::array<Row, 6> ROWS{{
    {"Vendor ID", "printer", "vendor_id", "vendor_id", &ConfigDialog::vendor_id_entry},
    {"Product ID", "printer", "product_id", "product_id", &ConfigDialog::product_id_entry},
    {"Network IP", "printer", "network_ip", "network_ip", &ConfigDialog::network_ip_entry},
    {"Log File", "general", "log_file", "log_file", &ConfigDialog::log_file_entry},
    {"Log Level", "general", "log_level", "log_level", &ConfigDialog::log_level_entry},
    {"Websocket", "websocket", "url", "websocket_url", &ConfigDialog::websocket_entry},
}};

}  // namespace

// Qt::Window keeps this a separate window even when it has a parent. Because closing deletes the
// object, it must be created with new.
ConfigDialog::ConfigDialog(QWidget* master, Qt::WindowFlags flags) : QWidget(master, flags | Qt::Window) {
    setWindowTitle(QStringLiteral("Configuration"));
    resize(400, 300);
    setAttribute(Qt::WA_DeleteOnClose);
    load_config();
    create_widgets();
}

void ConfigDialog::load_config() {
    for (const Row& row : ROWS) {
        try {
            // The qualification is needed: inside the class the plain name finds the one-argument
            // member instead.
            config_values[row.dialog_key] = tallyslip::get_config_value(row.section, row.key);
        } catch (...) {
            throw SettingReadError(std::string("Cannot read the setting ") + row.key + " in [" + row.section +
                                   "]: " + failure_message(std::current_exception()));
        }
    }
}

std::string ConfigDialog::get_config_value(const std::string& dialog_key) const {
    const auto it = config_values.find(dialog_key);
    return it != config_values.end() && it->second ? *it->second : std::string();
}

void ConfigDialog::create_widgets() {
    auto* column = new QVBoxLayout(this);
    heading = new QLabel(QStringLiteral("Configuration"), this);
    column->addWidget(heading);
    for (const Row& row : ROWS) {
        auto* frame = new QFrame(this);
        auto* grid = new QGridLayout(frame);
        grid->setContentsMargins(0, 0, 0, 0);
        // Every row has its own grid, so the same 2 to 3 stretch in each keeps the fields roughly
        // aligned.
        grid->setColumnStretch(0, 2);
        grid->setColumnStretch(1, 3);
        auto* entry = new QLineEdit(to_qtext(get_config_value(row.dialog_key)), frame);
        grid->addWidget(new QLabel(QString::fromUtf8(row.label), frame), 0, 0);
        grid->addWidget(entry, 0, 1);
        // Fills the named member through the row's pointer; save_config dereferences the same
        // pointer.
        this->*row.entry = entry;
        column->addWidget(frame);
    }
    ok_button = new QPushButton(QStringLiteral("OK"), this);
    column->addWidget(ok_button);
    column->addStretch(1);
    QObject::connect(ok_button, &QPushButton::clicked, this, [this] { run_button_action("OK", [this] { ok(); }); });
}

void ConfigDialog::save_config() {
    // One write of the file: a failure or a crash half-way through would
    // otherwise leave some rows saved and the rest not.
    std::vector<SettingChange> changes;
    // Unchanged rows are sent too, and a cleared field goes out as an empty string.
    for (const Row& row : ROWS) changes.push_back({row.section, row.key, from_qtext((this->*row.entry)->text())});
    set_config_values(changes);
    // Reached only if the write did not throw, so a failed save leaves the log levels alone.
    set_log_level(from_qtext(log_level_entry->text()));
}

// Only std::system_error is handled here; any other exception passes to run_button_action.
void ConfigDialog::ok() {
    try {
        save_config();
    } catch (const std::system_error& e) {
        // The file could not be written (a read-only folder, a full disk).
        // A program started from the menu has no standard error to show
        // it on, so the operator is told here and keeps what was typed.
        const std::string message = std::string("Cannot save the settings: ") + e.what();
        gui_logger().error(message);
        dialogs().error(this, QStringLiteral("Error"), to_qtext(message));
        return;
    }
    dialogs().information(this, QStringLiteral("Information"), QStringLiteral("Configuration saved"));
    // Comes last because closing triggers the dialog's deletion, and the box above uses it as
    // parent.
    close();
}

}  // namespace tallyslip::gui
