/*
 * Runs the sign-in on a detached thread, so the caller never waits for it. The function to run is
 * the browser sign-in unless set_sign_in has put another in its place. Its result arrives through
 * `callback`; an exception it throws is logged and then passed to `on_failure`.
 */
#include "gui/live/sign_in_thread.hpp"

#include "signin/authenticator.hpp"
#include "tallyslip/system/log.hpp"

#include <mutex>
#include <thread>

#include "gui/common/gui_logger.hpp"

namespace tallyslip::gui {
namespace {

std::mutex g_mutex;
std::function<void(SignInResult)> g_sign_in;

void browser_sign_in(SignInResult callback) { oauth_login(std::move(callback)); }

}  // namespace

void start_sign_in_thread(SignInResult callback, SignInFailed on_failure) {
    // Copied under the lock but called without it, so a long sign-in does not block set_sign_in,
    // and a replacement affects later starts only.
    std::function<void(SignInResult)> sign_in;
    {
        std::lock_guard lock(g_mutex);
        sign_in = g_sign_in ? g_sign_in : browser_sign_in;
    }
    std::thread([sign_in = std::move(sign_in), callback = std::move(callback), on_failure = std::move(on_failure)] {
        try {
            sign_in(callback);
        } catch (...) {
            const std::string reason = failure_message(std::current_exception());
            gui_logger().error("The sign-in could not start: " + reason);
            try {
                if (on_failure) on_failure(reason);
            } catch (...) {
                // The window it was meant for is gone; the log has it.
            }
        }
    }).detach();
}

namespace testing_hooks {
void set_sign_in(std::function<void(SignInResult)> sign_in) {
    std::lock_guard lock(g_mutex);
    g_sign_in = std::move(sign_in);
}
}  // namespace testing_hooks

}  // namespace tallyslip::gui
