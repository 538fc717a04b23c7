#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tallyslip::gui {

// Gets the user id and e-mail address of a completed sign-in.
using SignInResult =
    std::function<void(const std::optional<std::string>& user_id, const std::optional<std::string>& email)>;

// Gets why the sign-in call failed, on the sign-in thread.
using SignInFailed = std::function<void(const std::string& reason)>;

// Starts the browser sign-in (oauth_login) with `callback` on a detached
// thread. The first sign-in of the process keeps that thread serving the
// callback listener until the process ends. A failure of the sign-in call
// itself (the listener's port taken, say) is logged through the desktop
// logger and then handed to `on_failure`, whose own failure is dropped.
void start_sign_in_thread(SignInResult callback, SignInFailed on_failure = {});

namespace testing_hooks {
// Runs each sign-in through `sign_in` instead of the browser sign-in (an
// empty function puts the browser sign-in back). It gets the callback that
// the real sign-in would call, and runs on the sign-in thread.
void set_sign_in(std::function<void(SignInResult)> sign_in);
}  // namespace testing_hooks

}  // namespace tallyslip::gui
