#pragma once

#include <string>

namespace tallyslip::gui {

// The desktop temporary directory: the environment variable TEMP, or "/tmp"
// when it is not set. It receives the preview files blank.png and
// preview.png. Not the core's TEMP_PATH, where the receipts are written.
// Read once, by the desktop start-up (or at the first use).
const std::string& desktop_temp_dir();

// Reads TEMP (again).
void read_desktop_temp_dir();

}  // namespace tallyslip::gui
