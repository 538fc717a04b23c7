#pragma once

// Browser sign-in. The operator signs in with the identity provider in the
// system web browser (OAuth 2.0 authorization code for a public client, with
// PKCE); the browser comes back to a small HTTP listener on 127.0.0.1:3001,
// which exchanges the code for the OpenID Connect ID token and hands its
// `sub` and `email` claims to the registered callback.
//
// This is a library of its own (tallyslip_authenticator): the desktop
// program links it, the command-line program never does. The provider's
// address and this program's client id are fixed when the project is
// configured (TALLYSLIP_IDP_BASE_URL, TALLYSLIP_OAUTH_CLIENT_ID); nothing
// read at run time can send a sign-in elsewhere.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip {

// The TCP port of the callback listener on 127.0.0.1.
inline constexpr int listen_port = 3001;
// Registered with the provider for this client; sent in both the
// authorization and the token request.
inline constexpr std::string_view redirect_uri = "http://127.0.0.1:3001/shop/return";
// The body of the page at "/success".
inline constexpr std::string_view success_page_body =
    "Login successful! You can close this window.<script>window.close();</script>";

// The provider and client this program signs in with.
std::string client_id();
std::string authorize_url();  // the provider's origin + "/oauth2/authorize"
std::string token_url();      // the provider's origin + "/oauth2/token"

// Receives the user id (`sub`) and the e-mail address (`email`) of a
// completed sign-in, each absent when the ID token lacks that claim. Runs on
// a thread of the callback listener; a failure it raises gives the browser
// status 500.
using SignInCallback =
    std::function<void(const std::optional<std::string>& user_id, const std::optional<std::string>& email)>;

// The callback listener cannot be bound: another program, most likely
// another TallySlip window, holds its port. No redirect of this sign-in can
// come back to this process.
class SignInListenerUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts a sign-in: registers `callback` (replacing the one before), makes a
// fresh state and PKCE verifier, opens the authorization page in the browser
// and, the first time in the process, serves the callback listener on this
// thread for the rest of the process: that call does not return. Later calls
// return once the browser is opened. The state is good for one return of
// the browser: the first that carries it uses it up.
// Throws std::invalid_argument("callback function is required") for an
// empty callback, before anything else happens; SignInListenerUnavailable,
// once the browser is opened, when port 3001 cannot be bound (the next
// sign-in tries again); and std::runtime_error should the system's random
// source fail.
void oauth_login(SignInCallback callback);

// A return of the browser, or the provider's answer to it, that cannot
// complete the sign-in. Its message stays inside the module: the browser
// sees a bare 500.
class SignInRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The query parameters of a request, as the callback listener's HTTP
// server decodes them (httplib::Params).
using QueryParams = std::multimap<std::string, std::string>;

// What a return of the browser carries: the single value of `state` and of
// `code`, each absent when missing or given more than once (RFC 6749
// forbids repeats). The listener's HTTP server keeps one of the same
// "key=value" given twice byte for byte, so only a repeat that could mean
// another value reaches this as a repeat. Any other parameter (`error`
// among them) is ignored: a return without a code fails the sign-in all the
// same.
struct SignInReturn {
    std::optional<std::string> state;
    std::optional<std::string> code;
};
SignInReturn read_sign_in_return(const QueryParams& query);

// The signed-in user as the token response's ID token names them: its
// `sub` and `email` claims, each absent when missing or null.
struct IdTokenClaims {
    std::optional<std::string> user_id;
    std::optional<std::string> email;
};
// Reads the "id_token" member of a token response with parse_jwt. Throws
// SignInRejected when it is missing or cannot be decoded (parse_jwt has
// logged why), when its payload is not a JSON object, or when either claim
// is neither text nor null.
IdTokenClaims id_token_claims(const Value& token_response);

// The three parts of an ID token: header and payload as parsed JSON, the
// signature segment as it stands. All absent when the token could not be
// decoded.
struct JwtParts {
    std::optional<Value> header;
    std::optional<Value> payload;
    std::optional<std::string> signature;
};

// Splits a compact JWT into exactly three segments and decodes the first two
// as unpadded (or padded) base64url JSON; the signature is not examined.
// Never throws: on any failure (absent or non-text token, not three
// segments, bad base64url, bad JSON) it logs "Failed to parse JWT: " and the
// reason at ERROR and gives three absent values. The reason never quotes the
// token.
JwtParts parse_jwt(const std::optional<Value>& token);

}  // namespace tallyslip
