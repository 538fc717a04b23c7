/*
 * Holds a non-owning pointer to the logger from get_logger; until init_gui_logger() sets it,
 * gui_logger() throws instead of dereferencing null.
 */
#include "gui/common/gui_logger.hpp"

#include <stdexcept>

namespace tallyslip::gui {
namespace {
Logger* g_logger = nullptr;
}

void init_gui_logger() {
    Logger& logger = get_logger(GUI_LOGGER_NAME);
    logger.set_level(LogLevel::Debug);
    g_logger = &logger;
}

Logger& gui_logger() {
    if (!g_logger) throw std::logic_error("the desktop logger is used before the desktop start-up");
    return *g_logger;
}

}  // namespace tallyslip::gui
