#pragma once

#include <string>

namespace tallyslip {

// Hands a folder or a web address to the desktop's own opener: xdg-open on
// Linux and other Unix desktops, open on macOS, the Explorer on Windows. The
// opener is started with an argument list, never through a shell, so the
// target is always one argument whatever characters it holds. An opener that
// cannot be started is no failure for either caller, and its exit status is
// not looked at.

// Shows `folder` to the user and waits for the opener to finish: the
// command-line program ends right after, and its receipts are on disk either
// way.
void open_folder(const std::string& folder);

// Opens `url` in the default web browser and returns without waiting. An
// opener may run the browser in the foreground until it is closed, and the
// sign-in must go on to serve the browser's redirect meanwhile. The opener
// is reaped in the background once it ends.
void open_url(const std::string& url);

// The program both of them start, and the single argument it is given. A
// target that begins with "-" is given as "./-name" so the opener never takes
// it for one of its options.
std::string opener_program();
std::string opener_argument(const std::string& target);

}  // namespace tallyslip
