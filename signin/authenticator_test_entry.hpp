#pragma once

// The sign-in module's test entry point. Only the test build of the module
// (the tallyslip_authenticator_testing library) compiles it in; the library
// that the desktop program links has none of it, so nothing there can point
// a sign-in at another provider.

#ifndef TALLYSLIP_AUTHENTICATOR_TEST_ENTRY
#error "authenticator_test_entry.hpp needs the tallyslip_authenticator_testing library"
#endif

#include <functional>
#include <string>

namespace tallyslip::authenticator_test {

// Signs in with another provider (an https origin) and client id from now
// on. Throws std::invalid_argument for anything else.
void use_provider(const std::string& provider_origin, const std::string& client_id);

// Hands the authorization URL to `opener` instead of the desktop's opener
// (an empty function puts the desktop's opener back).
void set_browser_opener(std::function<void(const std::string& url)> opener);

// True while a sign-in call binds or serves the callback listener.
bool listener_running();

// Stops a running listener and waits until the sign-in call that served it
// has returned, then forgets the callback, the pending sign-in, the provider
// and the opener: one test process can start afresh.
void reset();

}  // namespace tallyslip::authenticator_test
