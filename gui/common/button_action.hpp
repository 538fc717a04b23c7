#pragma once

#include <functional>

namespace tallyslip::gui {

// Runs a button's or menu item's action. A failure ends the action where it
// arose and the window goes on; as a toolkit reports a failing callback, it
// is written to the error output as "gui: <name>: <failure>", with no
// message box.
void run_button_action(const char* name, const std::function<void()>& action);

}  // namespace tallyslip::gui
