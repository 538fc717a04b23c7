#pragma once

#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {

// The desktop program's own logger; its name stands in every line it writes.
inline constexpr const char* GUI_LOGGER_NAME = "tallyslip.gui";

// Obtains the desktop logger with get_logger (its two start-up lines name the
// configured level), then sets it to DEBUG until the settings dialog applies
// a level. Called once by the desktop start-up.
void init_gui_logger();

// The desktop logger; init_gui_logger must have run.
Logger& gui_logger();

}  // namespace tallyslip::gui
