/*
 * Starts a sign-in and later trades the code the browser brings back for a token response.
 * make_authorization_request draws a state and a verifier and puts the state and only the
 * verifier's hash in the URL. The caller keeps both, because exchange_code has to send the same
 * verifier with the code. exchange_code takes the host and port from the provider's origin, posts
 * a form over TLS and hands a body of status 200 to read_token_response. Nothing is stored here
 * between the two steps.
 */
#include "signin/oauth_client.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>

namespace tallyslip::oauth {

namespace {

constexpr std::string_view https_scheme = "https://";
// A character's position is the 6-bit value it stands for, so alphabet_index has to change along
// with this order.
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Secrets of one sign-in: 32 bytes is the size RFC 7636 recommends for the
// verifier (43 characters), and plenty for the state.
constexpr std::size_t secret_bytes = 32;

// The token endpoint is a short request and answer; these only keep a
// provider that stops answering from holding the browser's request forever.
constexpr time_t connect_timeout_seconds = 10;
constexpr time_t write_timeout_seconds = 10;
constexpr time_t read_timeout_seconds = 30;

// The inverse of alphabet: 'A' gives 0, 'a' 26, '0' 52. Anything else gives -1, including the '+'
// and '/' of ordinary base64.
int alphabet_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

struct HostPort {
    std::string host;
    int port = 443;
};

HostPort split_origin(std::string_view origin) {
    if (!is_https_origin(origin)) throw TokenRequestError("the identity provider's address is not an https origin");
    std::string_view rest = origin.substr(https_scheme.size());
    HostPort out;
    auto colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view digits = rest.substr(colon + 1);
        std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
    }
    return out;
}

}  // namespace

bool is_https_origin(std::string_view text) {
    if (!text.starts_with(https_scheme)) return false;
    std::string_view rest = text.substr(https_scheme.size());
    auto colon = rest.find(':');
    // Without a colon find gives npos, and substr then takes all of the rest as the host.
    std::string_view host = rest.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    // This set also keeps out '/', '@', '?' and '[', so a path, user name, query or IPv6 literal
    // makes the origin invalid.
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    if (colon == std::string_view::npos) return true;
    std::string_view digits = rest.substr(colon + 1);
    // At most five digits always fit an int. "70000" gets past this line and is refused by the
    // range check below.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The end has to be reached because from_chars stops quietly at the first non-digit: "80x"
    // would otherwise pass as 80.
    return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 && port <= 65535;
}

bool is_client_id(std::string_view text) {
    if (text.size() != 26) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// RAND_bytes takes its length as an int, so count must fit in one.
std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("the system's random source failed");
    return out;
}

// Three bytes become four characters of 6 bits each; one or two bytes left over become two or
// three characters. A 32-byte secret makes ten full groups and two spare bytes: 40 + 3 = 43
// characters.
std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Where char is signed, a byte from 0x80 up would be negative, and its sign bits would spill
    // over the neighbouring bytes in n.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned n = byte(i) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned n = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::string base64url_decode(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    text = text.substr(0, end);
    // A lone last character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        throw std::invalid_argument("a base64url text of " + std::to_string(text.size()) +
                                    " characters leaves a remainder of 1 when divided by 4");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        int value = alphabet_index(text[k]);
        if (value < 0)
            throw std::invalid_argument("character " + std::to_string(k + 1) + " is not in the base64url alphabet");
        // Bits already written out stay in buffer and drift off its top, which is well defined for
        // unsigned; the 0xFF mask below hides them. For "TQ" the values 19 and 16 make 1232 with
        // 12 bits; shifting right by 4 gives 77, 'M', and the last 4 bits are dropped.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// Hashes the verifier's text, not the random bytes behind it, since the text is what the token
// endpoint receives.
std::string code_challenge(std::string_view code_verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest.data());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
    // The length of a state is no secret (it is fixed); its content is.
    if (a.size() != b.size()) return false;
    // Empty views may hold null pointers, so they are compared as equal without a call.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string url_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        // Unsigned, so that c >> 4 stays within 0 to 15 as an index into hex. UTF-8 is escaped
        // byte by byte: 0xC3 0xA9 becomes "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

AuthorizationRequest make_authorization_request(const Client& client) {
    AuthorizationRequest request;
    // State and verifier come from separate draws, so the state, visible in the URL, says nothing
    // about the verifier.
    request.state = base64url_encode(random_bytes(secret_bytes));
    request.code_verifier = base64url_encode(random_bytes(secret_bytes));
    request.url =
        client.provider_origin + "/oauth2/authorize?response_type=code&client_id=" + url_encode(client.client_id) +
        "&redirect_uri=" + url_encode(client.redirect_uri) + "&state=" + url_encode(request.state) +
        "&code_challenge=" + url_encode(code_challenge(request.code_verifier)) + "&code_challenge_method=S256";
    return request;
}

Value read_token_response(std::string_view body) {
    Value response;
    try {
        response = parse_json(body);
    } catch (const std::exception&) {
        // The parser's own message is dropped, as it might repeat part of a body that can hold
        // tokens.
        throw TokenRequestError("the token response is not JSON");
    }
    if (!response.is_object()) throw TokenRequestError("the token response is not a JSON object");
    if (response.find("error")) throw TokenRequestError("the token endpoint answered with an error");
    return response;
}

Value exchange_code(const Client& client, const std::string& code, const std::string& code_verifier) {
    HostPort where = split_origin(client.provider_origin);
    httplib::SSLClient http(where.host, where.port);
    // No CA file is named, so OpenSSL's default paths (and SSL_CERT_FILE /
    // SSL_CERT_DIR) decide which authorities are trusted.
    http.enable_server_certificate_verification(true);
    // The code and verifier go to the configured origin only; a redirect answer ends at the status
    // check below.
    http.set_follow_location(false);
    http.set_connection_timeout(connect_timeout_seconds);
    http.set_write_timeout(write_timeout_seconds);
    http.set_read_timeout(read_timeout_seconds);
    const httplib::Headers headers{{"Accept", "application/json"}};
    // The values go in unescaped because httplib encodes the form itself. redirect_uri has to
    // equal the one sent in the authorization request.
    const httplib::Params form{{"grant_type", "authorization_code"},
                               {"code", code},
                               {"redirect_uri", client.redirect_uri},
                               {"client_id", client.client_id},
                               {"code_verifier", code_verifier}};
    auto answer = http.Post("/oauth2/token", headers, form);
    // An empty result means no HTTP response arrived; an error status still counts as an answer
    // and is handled further down.
    if (!answer) {
        std::string reason = httplib::to_string(answer.error());
        if (answer.error() == httplib::Error::SSLServerVerification)
            reason += " (certificate " + std::to_string(http.get_openssl_verify_result()) + ")";
        throw TokenRequestError("the token request to " + client.provider_origin + " failed: " + reason);
    }
    if (answer->status != 200)
        throw TokenRequestError("the token endpoint answered with status " + std::to_string(answer->status));
    return read_token_response(answer->body);
}

}  // namespace tallyslip::oauth
