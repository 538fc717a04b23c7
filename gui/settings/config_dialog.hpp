#pragma once

#include <QWidget>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tallyslip::gui {

// A setting whose text cannot be read (a "%" reference that fails, typed
// into the file by hand) while the settings dialog opens; names the setting
// and the fault.
class SettingReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings dialog: the six settings of the Settings file in editable
// fields, read once when it opens. OK writes all six exactly as typed,
// applies the log level to every registered logger and closes; the window's
// close control closes it without writing anything. It destroys itself when
// it closes.
class ConfigDialog : public QWidget {
    Q_OBJECT
public:
    // Throws SettingReadError, before any widget exists, when a setting
    // cannot be read.
    explicit ConfigDialog(QWidget* master, Qt::WindowFlags flags = {});

    // Reads the six settings, in row order, into config_values.
    void load_config();
    // The text stored under a dialog key; empty when the setting is absent.
    std::string get_config_value(const std::string& dialog_key) const;
    void create_widgets();
    // The six settings in row order (the log file before the log level, the
    // relay URL last) in one write of the file, then set_log_level. A value
    // the store refuses stops the save there: the settings before it are
    // written, that one and the ones after it are not, and the levels stay.
    void save_config();
    // The OK button: save_config, the "Configuration saved" box, close.
    // A refused value ends it at the save, with the dialog open as typed.
    void ok();

    // Dialog key to the setting's text; absent when missing or empty.
    std::map<std::string, std::optional<std::string>> config_values;

    QLabel* heading = nullptr;
    QLineEdit* vendor_id_entry = nullptr;
    QLineEdit* product_id_entry = nullptr;
    QLineEdit* network_ip_entry = nullptr;
    QLineEdit* log_file_entry = nullptr;
    QLineEdit* log_level_entry = nullptr;
    QLineEdit* websocket_entry = nullptr;
    QPushButton* ok_button = nullptr;
};

}  // namespace tallyslip::gui
