/*
 * Holds the process's one signed-in identity behind a mutex, handing readers their own copy.
 */
#include "gui/live/signed_in_identity.hpp"

#include <mutex>

namespace tallyslip::gui {
namespace {
std::mutex g_mutex;
SignedInIdentity g_identity;
}  // namespace

SignedInIdentity signed_in_identity() {
    std::lock_guard lock(g_mutex);
    // The copy is complete before the lock is released, so later writes never alter it.
    return g_identity;
}

void set_signed_in_identity(std::optional<std::string> user, std::optional<std::string> email) {
    std::lock_guard lock(g_mutex);
    g_identity = {std::move(user), std::move(email)};
}

void clear_signed_in_identity() {
    std::lock_guard lock(g_mutex);
    g_identity = {};
}

}  // namespace tallyslip::gui
