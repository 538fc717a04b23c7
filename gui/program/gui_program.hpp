#pragma once

#include <functional>

class QApplication;

namespace tallyslip::gui {

class App;

// Start-up steps 1 to 5, shared by the program and the tests: the core
// library (Settings, its loggers, the batch save directory), the desktop
// logger at DEBUG, the desktop temporary directory, no one signed in, the
// CA file's path (logged). Throws when the core cannot start.
void start_desktop();

struct GuiRunHooks {
    // Runs instead of the event loop (the window is shown already); gives
    // the exit status. Tests use it to look at the window and close it.
    std::function<int(QApplication&, App&)> event_loop;
};

// The whole program: start-up, command line, main window, the file named on
// the command line, the event loop until the window is destroyed. Gives the
// exit status: 0, 2 for a wrong command line, 1 when it cannot start.
// Uses the QApplication that exists, or makes its own.
int run_gui(int argc, char** argv, const GuiRunHooks& hooks = {});

}  // namespace tallyslip::gui
