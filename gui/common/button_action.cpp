/*
 * Catches exceptions of any type, including the one an empty std::function throws when called, so
 * that they do not unwind into Qt's event loop.
 */
#include "gui/common/button_action.hpp"

#include <cstdio>
#include <exception>

#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {

void run_button_action(const char* name, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        std::fprintf(stderr, "gui: %s: %s\n", name, failure_message(std::current_exception()).c_str());
    }
}

}  // namespace tallyslip::gui
