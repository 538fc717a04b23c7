// The File menu and the settings dialog: what a fresh install shows, what OK
// writes and which levels it sets, the saves a refused value stops, and the
// input grab that keeps the main window still while a dialog is open.

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/main_window/app.hpp"
#include "gui/settings/config_dialog.hpp"
#include "gui/main_window/file_menu.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/live/websocket_dialog.hpp"
#include "support/gui_test_env.hpp"
#include "support/gui_test_util.hpp"
#include "support/log_tail.hpp"
#include "tallyslip/system/build_config.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printer/print.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;

namespace {

GuiTestEnv& env() { return gui_test_env(); }
std::string settings_bytes() { return slurp_file(env().env().settings_file()); }
std::string log_path() { return env().log_file().string(); }

gui::FileMenu* file_menu(gui::App& app) { return qobject_cast<gui::FileMenu*>(app.menuBar()); }

// Opens the settings dialog the way the menu does; null when none opened.
gui::ConfigDialog* open_settings(gui::App& app) {
    file_menu(app)->settings_action->trigger();
    return app.findChild<gui::ConfigDialog*>();
}

// The six fields, top to bottom.
std::vector<QLineEdit*> entries(const gui::ConfigDialog& d) {
    return {d.vendor_id_entry, d.product_id_entry, d.network_ip_entry,
            d.log_file_entry,  d.log_level_entry,  d.websocket_entry};
}

std::vector<QString> field_texts(const gui::ConfigDialog& d) {
    std::vector<QString> texts;
    for (QLineEdit* e : entries(d)) texts.push_back(e->text());
    return texts;
}

// Waits until `dialog` has been destroyed.
bool wait_destroyed(QPointer<QWidget> dialog) {
    return QTest::qWaitFor([&] { return dialog.isNull(); }, 5000);
}

// The named logger's records since `tail` was made that announce a level.
std::vector<std::string> level_lines(const LogTail& tail) {
    std::vector<std::string> out;
    for (const auto& l : tail.lines())
        if (l.find("Log level is set to ") != std::string::npos) out.push_back(l);
    return out;
}

std::vector<LogTail> tails_of_every_logger() {
    std::vector<LogTail> tails;
    for (Logger* l : loggers()) tails.emplace_back(log_path(), l->name());
    return tails;
}

const std::string RELAY = "wss://127.0.0.1:9/dev";

// Nonzero: every fsync of this process fails with that error, as on a full
// disk where the data cannot reach it.
std::atomic<int> g_fsync_failure{0};

}  // namespace

extern "C" int fsync(int fd) {
    if (const int err = g_fsync_failure.load()) {
        errno = err;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

// The Settings file in its written-back form with these values.
struct Written {
    std::string network_ip;
    std::string log_level = "";
    std::string vendor_id = "0x1fc9";
    std::string product_id = "0x2016";
    std::string url = RELAY;
};
std::string written_back(const Written& w) {
    return "[printer]\nvendor_id = " + w.vendor_id + "\nproduct_id = " + w.product_id +
           "\nnetwork_ip = " + w.network_ip + "\n\n[general]\nlog_file = " + log_path() +
           "\nlog_level = " + w.log_level + "\n\n[websocket]\nurl = " + w.url + "\n\n";
}

}  // namespace

class ConfigDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs first, on the Settings file the first start wrote.
    void fresh_install_shows_the_defaults() {
        gui::App app(1440);
        gui::ConfigDialog* dialog = open_settings(app);
        QVERIFY(dialog);
        QCOMPARE(field_texts(*dialog),
                 (std::vector<QString>{"0x1fc9", "0x2016", build_config::default_network_ip,
                                       QString::fromStdString(log_path()), "", build_config::default_relay_url}));
        dialog->close();
        QVERIFY(wait_destroyed(dialog));
    }

    void init() {
        // From here on the printer and the relay are on loopback, and every
        // logger starts at DEBUG so a change to ERROR shows.
        env().dialogs().reset();
        if (QTest::currentTestFunction() == std::string_view("fresh_install_shows_the_defaults")) return;
        std::ofstream(env().env().settings_file()) << written_back({""});
        reload_config();
        env().set_printer();
        printer_ = get_config_value("printer", "network_ip").value();
        set_log_level("DEBUG");
    }

    void menu_and_dialog_as_built() {
        gui::App app(1440);
        gui::FileMenu* bar = file_menu(app);
        QVERIFY(bar);
        QCOMPARE(bar->actions().size(), 1);
        QCOMPARE(bar->actions().front()->text(), QString("File"));
        QCOMPARE(bar->file_menu->isTearOffEnabled(), false);
        QStringList items;
        for (QAction* a : bar->file_menu->actions()) items << (a->isSeparator() ? "---" : a->text());
        QCOMPARE(items, (QStringList{"Settings", "Connect", QString::fromUtf8("Orders…"), "---", "Exit"}));

        gui::ConfigDialog* dialog = open_settings(app);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QString("Configuration"));
        QCOMPARE(dialog->size(), QSize(400, 300));
        QCOMPARE(dialog->heading->text(), QString("Configuration"));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // Top to bottom: heading, six rows (label left, field right), OK.
        const QStringList labels{"Vendor ID", "Product ID", "Network IP", "Log File", "Log Level", "Websocket"};
        const std::vector<QLineEdit*> fields = entries(*dialog);
        int y = dialog->heading->geometry().bottom();
        for (int i = 0; i < 6; ++i) {
            QWidget* row = fields[i]->parentWidget();
            QCOMPARE(row->parentWidget(), static_cast<QWidget*>(dialog));
            const auto row_labels = row->findChildren<QLabel*>();
            QCOMPARE(row_labels.size(), 1);
            QCOMPARE(row_labels.front()->text(), labels[i]);
            QVERIFY(row->geometry().top() > y);
            y = row->geometry().bottom();
            QVERIFY(row_labels.front()->geometry().right() < fields[i]->geometry().left());
            QVERIFY(fields[i]->width() > row_labels.front()->width());  // 2 : 3
        }
        QVERIFY(dialog->ok_button->geometry().top() > y);
        QCOMPARE(dialog->ok_button->text(), QString("OK"));
        QCOMPARE(dialog->findChildren<QPushButton*>().size(), 1);  // no cancel
        dialog->close();
    }

    void ok_with_nothing_changed() {
        gui::App app(1440);
        auto tails = tails_of_every_logger();
        QVERIFY(tails.size() >= 3);  // print, order_decoder and the desktop logger
        QPointer<QWidget> dialog = open_settings(app);
        QCOMPARE(QApplication::activeModalWidget(), dialog.data());
        QTest::mouseClick(static_cast<gui::ConfigDialog*>(dialog.data())->ok_button, Qt::LeftButton);

        QCOMPARE(settings_bytes(), written_back({loopback_printer()}));
        QCOMPARE(get_config_value("general", "log_level"), std::nullopt);
        for (const auto& tail : tails)
            QCOMPARE(level_lines(tail), (std::vector<std::string>{"ERROR Log level is set to ERROR"}));
        for (Logger* l : loggers()) QCOMPARE(l->level(), LogLevel::Error);
        QCOMPARE(gui::gui_logger().level(), LogLevel::Error);
        QCOMPARE(env().dialogs().shown(),
                 (std::vector<gui::ScriptedDialogs::Shown>{{"information", "Information", "Configuration saved"}}));
        QVERIFY(wait_destroyed(dialog));
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    void log_level_as_typed_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("level");
        QTest::newRow("DEBUG") << "DEBUG" << int(LogLevel::Debug);
        QTest::newRow("WARNING") << "WARNING" << int(LogLevel::Warning);
        QTest::newRow("debug: saved as typed, runs at ERROR") << "debug" << int(LogLevel::Error);
        QTest::newRow("CRITICAL: nothing announces it") << "CRITICAL" << int(LogLevel::Critical);
    }
    void log_level_as_typed() {
        QFETCH(QString, typed);
        QFETCH(int, level);
        gui::App app(1440);
        auto tails = tails_of_every_logger();
        gui::ConfigDialog* dialog = open_settings(app);
        dialog->log_level_entry->setText(typed);
        dialog->ok();
        QCOMPARE(get_config_value("general", "log_level"), std::optional<std::string>(typed.toStdString()));
        const std::string name = level_name(static_cast<LogLevel>(level));
        for (Logger* l : loggers()) QCOMPARE(int(l->level()), level);
        // Announced at ERROR, so a CRITICAL logger keeps it to itself.
        const auto announced = level == int(LogLevel::Critical)
                                   ? std::vector<std::string>{}
                                   : std::vector<std::string>{"ERROR Log level is set to " + name};
        for (const auto& tail : tails) QCOMPARE(level_lines(tail), announced);
    }

    void emptied_network_ip_sends_the_next_print_to_usb() {
        gui::App app(1440);
        gui::ConfigDialog* dialog = open_settings(app);
        dialog->network_ip_entry->clear();
        dialog->ok();
        QCOMPARE(settings_bytes(), written_back({""}));
        QCOMPARE(get_config_value("printer", "network_ip"), std::nullopt);

        const LogTail print_log(log_path(), "tallyslip.print");
        print_image(white_png(env().env().temp() / "blank.png", 8, 8));
        const auto lines = print_log.lines();
        QVERIFY(!lines.empty());
        QCOMPARE(lines.front(), std::string("ERROR Using USB Printer with Vendor ID: 8137 and Product ID: 8214"));
    }

    void a_refused_log_file_stops_the_save_there() {
        gui::App app(1440);
        const std::string before = settings_bytes();
        gui::ConfigDialog* dialog = open_settings(app);
        QPointer<QWidget> alive(dialog);
        auto tails = tails_of_every_logger();
        const std::vector<QString> typed{"0x0416",          "0x5011", "127.0.0.1:9101",
                                         "/var/log/%d.log", "INFO",   "wss://127.0.0.1:8/other"};
        for (std::size_t i = 0; i < typed.size(); ++i) entries(*dialog)[i]->setText(typed[i]);
        QTest::mouseClick(dialog->ok_button, Qt::LeftButton);

        // The three printer settings are written; log file, level and relay not.
        QVERIFY(settings_bytes() != before);
        QCOMPARE(get_config_value("printer", "vendor_id"), std::optional<std::string>("0x0416"));
        QCOMPARE(get_config_value("printer", "product_id"), std::optional<std::string>("0x5011"));
        QCOMPARE(get_config_value("printer", "network_ip"), std::optional<std::string>("127.0.0.1:9101"));
        QCOMPARE(get_config_value("general", "log_file"), std::optional<std::string>(log_path()));
        QCOMPARE(get_config_value("general", "log_level"), std::nullopt);
        QCOMPARE(get_config_value("websocket", "url"), std::optional<std::string>(RELAY));
        QCOMPARE(settings_bytes(), written_back({"127.0.0.1:9101", "", "0x0416", "0x5011"}));
        // Levels stay, no box, the dialog stays open with the operator's texts.
        for (const auto& tail : tails) QVERIFY(level_lines(tail).empty());
        for (Logger* l : loggers()) QCOMPARE(l->level(), LogLevel::Debug);
        QVERIFY(env().dialogs().shown().empty());
        QTest::qWait(50);
        QVERIFY(alive);
        QVERIFY(dialog->isVisible());
        QCOMPARE(field_texts(*dialog), typed);
        dialog->close();
    }

    // A full disk: the save fails when the new file is flushed. The box
    // and the log name the file and the cause; the dialog stays open with
    // what was typed, and the file on disk is the one from before.
    void a_save_that_cannot_be_written_is_shown_and_keeps_the_dialog() {
        gui::App app(1440);
        const std::string before = settings_bytes();
        gui::ConfigDialog* dialog = open_settings(app);
        QPointer<QWidget> alive(dialog);
        const LogTail gui_log(log_path(), gui::gui_logger().name());
        dialog->vendor_id_entry->setText("0x0416");
        g_fsync_failure = ENOSPC;
        QTest::mouseClick(dialog->ok_button, Qt::LeftButton);
        g_fsync_failure = 0;

        const QString expected = "Cannot save the settings: cannot flush " +
                                 QString::fromStdString(env().env().settings_file().string()) +
                                 ": No space left on device";
        QCOMPARE(env().dialogs().shown(), (std::vector<gui::ScriptedDialogs::Shown>{{"error", "Error", expected}}));
        QVERIFY(gui_log.has(expected.toStdString()));
        QCOMPARE(settings_bytes(), before);
        QTest::qWait(50);
        QVERIFY(alive);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->vendor_id_entry->text(), QString("0x0416"));
        dialog->close();
    }

    void the_close_control_writes_nothing() {
        gui::App app(1440);
        const std::string before = settings_bytes();
        QPointer<gui::ConfigDialog> dialog = open_settings(app);
        dialog->vendor_id_entry->setText("0x0416");
        dialog->log_level_entry->setText("INFO");
        dialog->network_ip_entry->clear();
        QVERIFY(dialog->QWidget::close());  // what the window's close control does
        QVERIFY(wait_destroyed(dialog.data()));
        QCOMPARE(settings_bytes(), before);
        QCOMPARE(gui::gui_logger().level(), LogLevel::Debug);
        QVERIFY(env().dialogs().shown().empty());
    }

    void a_setting_that_cannot_be_read_opens_no_dialog() {
        std::ofstream(env().env().settings_file()) << written_back({loopback_printer(), "%(no_such_key)s"});
        reload_config();
        gui::App app(1440);
        QVERIFY(!open_settings(app));
        QCOMPARE(env().dialogs().shown().size(), std::size_t(1));
        const auto shown = env().dialogs().shown().front();
        QCOMPARE(shown.kind, QString("error"));
        QCOMPARE(shown.title, QString("Error"));
        QVERIFY2(shown.text.startsWith("Cannot read the setting log_level in [general]: ") &&
                     shown.text.contains("no_such_key"),
                 qPrintable(shown.text));
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
    }

    // Both dialogs hold the input grab: a click that reaches the main
    // window through the window system is dropped while one is open.
    void an_open_dialog_keeps_the_main_window_still_data() {
        QTest::addColumn<QString>("item");
        QTest::newRow("Settings") << "Settings";
        QTest::newRow("Connect") << "Connect";
    }
    void an_open_dialog_keeps_the_main_window_still() {
        QFETCH(QString, item);
        gui::App app(1440);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.from_entry()->setText("1");
        app.to_entry()->setText("1");
        const auto click_print = [&] {
            QPushButton* print = app.print_button();
            QTest::mouseClick(app.windowHandle(), Qt::LeftButton, {}, print->mapTo(&app, print->rect().center()));
        };
        gui::FileMenu* bar = file_menu(app);
        QAction* action = item == "Settings" ? bar->settings_action : bar->connect_action;
        action->trigger();  // returns at once, with the dialog open
        QWidget* dialog = item == "Settings" ? static_cast<QWidget*>(app.findChild<gui::ConfigDialog*>())
                                             : static_cast<QWidget*>(app.findChild<gui::WebsocketDialog*>());
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QPointer<QWidget> alive(dialog);

        click_print();
        QTest::qWait(20);
        QVERIFY(env().dialogs().shown().empty());
        QCOMPARE(QApplication::activeModalWidget(), dialog);

        dialog->close();  // the live dialog's close event runs its own close
        QVERIFY(wait_destroyed(alive));
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        click_print();  // the same click now reaches Print: it asks first
        QTRY_COMPARE(env().dialogs().shown().size(), std::size_t(1));
        QCOMPARE(env().dialogs().shown().front().kind, QString("question"));
    }

private:
    // The test world's printer: a loopback port that refuses.
    static std::string loopback_printer() { return printer_; }
    static inline std::string printer_;
};

// The first start happens in this process, on a home with no Settings file.
int main(int argc, char** argv) {
    GuiTestEnv env(false);
    gui_test_env_slot() = &env;
    std::filesystem::remove(env.env().settings_file());
    gui::start_desktop();
    QApplication app(argc, argv);
    ConfigDialogTest tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_config_dialog.moc"
