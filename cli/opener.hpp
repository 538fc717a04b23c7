#pragma once

#include <string>

namespace tallyslip::cli {

// Shows `folder` to the user with the desktop's own opener: xdg-open on
// Linux and other Unix desktops, open on macOS, the Explorer on Windows.
// Started with an argument list, never through a shell, and waited for.
// Its exit status is not looked at, and an opener that cannot be started is
// no failure: the receipts are already on disk either way.
void open_folder(const std::string& folder);

// The program and the single argument open_folder passes to it. A folder
// name that begins with "-" is given as "./-name" so the opener never takes
// it for one of its options.
std::string opener_program();
std::string opener_argument(const std::string& folder);

}  // namespace tallyslip::cli
