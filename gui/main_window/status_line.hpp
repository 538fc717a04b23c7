#pragma once

// The main window's status line, made from one value by one function: the
// printer and the order queue, the live connection when a live dialog is
// open, the counts of the day, and the orders that could not be printed.
// Each thing is said once. The line itself stays short enough for the
// window (long causes are cut); its tooltip holds every part whole, one to
// a line.

#include <optional>
#include <string>

#include "tallyslip/printing_worker.hpp"

namespace tallyslip::gui {

struct DesktopStatus {
    PrintingStatus printing;
    // Where the live connection stands ("Connected", "Reconnecting in 4 s
    // ..."), while a live dialog is open.
    std::optional<std::string> connection;
};

struct StatusLine {
    std::string text;
    std::string tooltip;
};

// A cause longer than this is cut on the line (whole in the tooltip).
inline constexpr std::size_t STATUS_CAUSE_LENGTH = 60;

StatusLine status_line(const DesktopStatus& status);

}  // namespace tallyslip::gui
