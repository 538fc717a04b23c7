#pragma once

// The client side of the OAuth 2.0 authorization-code flow for a public
// client (RFC 6749) with PKCE (RFC 7636, S256): the authorization request,
// the code exchange at the token endpoint over verified HTTPS, and the
// base64url coding that both use. No client secret exists anywhere.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip::oauth {

// Who signs in where: the provider's https origin ("https://host[:port]",
// no path), this program's client id and the registered redirect URI.
struct Client {
    std::string provider_origin;
    std::string client_id;
    std::string redirect_uri;
};

// True for "https://" followed by a host name or IPv4 address and an
// optional port, nothing after it.
bool is_https_origin(std::string_view text);
// True for 26 lower-case letters and digits.
bool is_client_id(std::string_view text);

// `count` bytes from the system's cryptographic random source.
// Throws std::runtime_error when the source fails.
std::string random_bytes(std::size_t count);

// base64url (RFC 4648 section 5) without padding.
std::string base64url_encode(std::string_view bytes);
// Decodes base64url; "=" at the end is ignored, however many there are.
// Throws std::invalid_argument for any other character outside the
// alphabet, or a length that leaves a remainder of 1 when divided by 4.
std::string base64url_decode(std::string_view text);

// The S256 code challenge of a verifier: base64url(SHA-256(verifier)).
std::string code_challenge(std::string_view code_verifier);

// Compares two secrets in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// Percent-encoding of a query or form value (everything but A-Z a-z 0-9
// "-._~" is escaped).
std::string url_encode(std::string_view text);

// One authorization request: the URL to open in the browser and the secrets
// to keep until the browser comes back.
struct AuthorizationRequest {
    std::string url;
    std::string state;
    std::string code_verifier;
};

// A fresh state and code verifier (32 random bytes each, base64url) and the
// authorization URL: response_type, client_id, redirect_uri, state,
// code_challenge and code_challenge_method, no scope.
AuthorizationRequest make_authorization_request(const Client& client);

// The code exchange failed: no connection, TLS verification, a time-out, an
// error status or error answer, or an answer that is not a JSON object. The
// message names the failure and never quotes the answer.
class TokenRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The token endpoint's answer of status 200 as the code exchange reads it:
// a JSON object without an "error" member. Throws TokenRequestError for
// anything else.
Value read_token_response(std::string_view body);

// Exchanges `code` at the provider's "/oauth2/token" (grant_type
// authorization_code, code, redirect_uri, client_id, code_verifier) over
// HTTPS, verifying the certificate chain and host name against the
// platform's trusted authorities, and gives the JSON token response.
Value exchange_code(const Client& client, const std::string& code, const std::string& code_verifier);

}  // namespace tallyslip::oauth
