#pragma once

#include <optional>
#include <string>

namespace tallyslip::gui {

// The operator signed in through the browser, process-wide: the user id
// (`logged_in_user`, the sign-in's `sub`) and the e-mail address
// (`logged_in_email`). Both absent until the first completed sign-in, then
// replaced by each later one and never cleared while the program runs.
// Written by the sign-in callback on a listener thread, read by the relay
// connection's thread: every access takes the lock, and the pair is always
// read and written whole.
struct SignedInIdentity {
    std::optional<std::string> logged_in_user;
    std::optional<std::string> logged_in_email;
};

SignedInIdentity signed_in_identity();
void set_signed_in_identity(std::optional<std::string> user, std::optional<std::string> email);

// Start-up: no one is signed in.
void clear_signed_in_identity();

}  // namespace tallyslip::gui
