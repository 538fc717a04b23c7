#pragma once

// A desktop test process: HOME, TEMP and TEMP_PATH in fresh folders, a
// Settings file whose printer (a loopback port that refuses) and relay are
// on loopback, the desktop start-up done, and scripted dialogs installed so
// no message box ever blocks. Made before the QApplication by
// TALLYSLIP_QTEST_MAIN, reached by the tests through gui_test_env().

#include <QApplication>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gui/common/dialogs.hpp"
#include "gui/program/gui_program.hpp"
#include "support/refusing_port.hpp"
#include "support/test_env.hpp"
#include "tallyslip/system/config.hpp"

namespace tallyslip::testing {

inline std::string loopback_settings(const std::string& network_ip) {
    return "[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = " + network_ip +
           "\n\n[general]\n\n[websocket]\nurl = wss://127.0.0.1:9/dev\n";
}

class GuiTestEnv {
public:
    // `start`: run the desktop start-up now; a test of the whole program
    // leaves it to run_gui.
    explicit GuiTestEnv(bool start = true) {
        std::ofstream(env_.settings_file()) << loopback_settings(refusing_.address());
        if (start) gui::start_desktop();
        auto scripted = std::make_unique<gui::ScriptedDialogs>();
        dialogs_ = scripted.get();
        gui::set_dialogs(std::move(scripted));
    }

    const IsolatedEnv& env() const { return env_; }
    gui::ScriptedDialogs& dialogs() { return *dialogs_; }
    std::filesystem::path log_file() const { return env_.temp() / "tallyslip.log"; }

    // Points the printer at `address` ("127.0.0.1:port"); back to the
    // refusing port with no argument.
    void set_printer(const std::string& address = {}) {
        set_config_value("printer", "network_ip", address.empty() ? refusing_.address() : address);
    }

private:
    IsolatedEnv env_;
    RefusingPort refusing_;
    gui::ScriptedDialogs* dialogs_ = nullptr;
};

inline GuiTestEnv*& gui_test_env_slot() {
    static GuiTestEnv* env = nullptr;
    return env;
}
inline GuiTestEnv& gui_test_env() { return *gui_test_env_slot(); }

}  // namespace tallyslip::testing

// QTEST_MAIN with the test world made first.
#define TALLYSLIP_QTEST_MAIN(TestObject) TALLYSLIP_QTEST_MAIN_STARTING(TestObject, true)
#define TALLYSLIP_QTEST_MAIN_STARTING(TestObject, start) \
    int main(int argc, char** argv) {                    \
        tallyslip::testing::GuiTestEnv env(start);       \
        tallyslip::testing::gui_test_env_slot() = &env;  \
        QApplication app(argc, argv);                    \
        TestObject tc;                                   \
        QTEST_SET_MAIN_SOURCE_PATH                       \
        return QTest::qExec(&tc, argc, argv);            \
    }
