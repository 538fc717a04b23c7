// check_token_response: the identity provider's answer through the sign-in's
// reading of it.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.hpp"
#include "signin/authenticator.hpp"
#include "signin/oauth_client.hpp"
#include "tallyslip/order/value.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::fuzz {
namespace {

// The sign-in module's records while it is attached.
class RecordsKept : public LogHandler {
public:
    void emit(const LogRecord& record) override {
        // The lock keeps records from several threads from changing the vector at the same time.
        std::lock_guard lock(mutex_);
        records.push_back(record);
    }
    std::vector<LogRecord> records;

private:
    std::mutex mutex_;
};

// Keeps a handler on the logger for the length of a scope. The destructor also runs when a
// FuzzFinding is thrown, so the handler does not stay behind to collect the records of later
// inputs. The logger is held by reference and must outlive this object.
class Attached {
public:
    explicit Attached(Logger& logger) : logger_(logger), kept_(std::make_shared<RecordsKept>()) {
        logger_.add_handler(kept_);
    }
    ~Attached() { logger_.remove_handler(kept_); }
    const std::vector<LogRecord>& records() const { return kept_->records; }

private:
    Logger& logger_;
    std::shared_ptr<RecordsKept> kept_;
};

// Whether a message shows a secret: a JSON answer or a token (which holds
// "{", a quote or a dot, as no message of the sign-in's own words does) of
// some length.
bool quotes(std::string_view message, std::string_view secret) {
    // Short or plain text could appear in a message by chance, so it does not count. {"a":12} has
    // eight bytes and a brace and counts; "{}" is too short, and "abcdefgh" has none of the three
    // characters.
    return secret.size() >= 8 && secret.find_first_of("{\".") != std::string_view::npos &&
           message.find(secret) != std::string_view::npos;
}

void check_base64url(std::string_view bytes) {
    const std::string encoded = oauth::base64url_encode(bytes);
    std::string decoded;
    try {
        decoded = oauth::base64url_decode(encoded);
    } catch (const std::invalid_argument& e) {
        throw FuzzFinding(std::string("an encoded text does not decode: ") + e.what());
    }
    if (decoded != bytes) throw FuzzFinding("bytes encoded and decoded come back changed");
}

// What parse_jwt decoded, written as a compact JWT again.
std::string token_of(const JwtParts& parts) {
    // The three parts must be set, since they are dereferenced without a test. The signature is
    // appended as it is, while header and payload are printed and encoded afresh.
    return oauth::base64url_encode(to_json(*parts.header)) + "." + oauth::base64url_encode(to_json(*parts.payload)) +
           "." + *parts.signature;
}

// The new token may be spelled differently from the one received, because its JSON was printed
// again, so decoded parts and claims are compared, not the tokens.
void check_claims_again(const JwtParts& parts, const IdTokenClaims& claims) {
    const std::string token = token_of(parts);
    const JwtParts again = parse_jwt(Value(token));
    if (!again.header || !again.payload || !again.signature)
        throw FuzzFinding("a token made again from its decoded parts does not decode");
    if (to_json(*again.header) != to_json(*parts.header) || to_json(*again.payload) != to_json(*parts.payload) ||
        *again.signature != *parts.signature)
        throw FuzzFinding("a token made again from its decoded parts decodes differently");
    Object response;
    response.members.emplace_back("id_token", Value(token));
    // The response holds nothing but the token, so the claims can come from nowhere else. The
    // claims were accepted once, so a SignInRejected here is not caught and escapes as a finding.
    const IdTokenClaims claims_again = id_token_claims(Value(std::move(response)));
    if (claims_again.user_id != claims.user_id || claims_again.email != claims.email)
        throw FuzzFinding("a token made again from its decoded parts names another user");
}

}  // namespace

void check_token_response(std::span<const std::uint8_t> bytes) {
    const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The raw body is used before any parsing, so the encoding is tested on every input, including
    // those refused below.
    check_base64url(body);

    Value response;
    try {
        response = oauth::read_token_response(body);
    } catch (const oauth::TokenRequestError& e) {
        if (quotes(e.what(), body)) throw FuzzFinding("the refusal of a token response quotes it");
        return;
    }
    if (!response.is_object() || response.find("error"))
        throw FuzzFinding("a token response that is no object, or an error, is taken");

    const Value* id_token = response.find("id_token");
    // A missing or non-text token becomes an empty string, which quotes() never reports because it
    // is shorter than eight bytes.
    const std::string token_text = id_token && id_token->is_text() ? id_token->as_text() : std::string();
    // Attached just before the claims are read, so that the records counted below come from that
    // call.
    Attached log(authenticator_logger());
    IdTokenClaims claims;
    try {
        claims = id_token_claims(response);
    } catch (const SignInRejected& e) {
        // Only a token that parse_jwt refuses is logged: once, at ERROR,
        // without quoting it.
        const std::vector<LogRecord> records = log.records();
        // parse_jwt may log a failure itself, so the records were copied before this second call.
        // A token that decodes but is refused for its claims must leave no record; one that does
        // not decode must leave exactly one.
        const bool decodable = parse_jwt(id_token ? std::optional<Value>(*id_token) : std::nullopt).payload.has_value();
        if (records.size() != (decodable ? 0u : 1u))
            throw FuzzFinding("a refused ID token gives " + std::to_string(records.size()) + " log records");
        for (const LogRecord& record : records) {
            // rfind with position 0 can match only at the start, so any result but 0 means the
            // prefix is missing.
            if (record.level != LogLevel::Error || record.message.rfind("Failed to parse JWT: ", 0) != 0)
                throw FuzzFinding("a refused ID token is logged as \"" + record.message + "\"");
            if (quotes(record.message, token_text)) throw FuzzFinding("the log quotes the refused ID token");
        }
        if (quotes(e.what(), token_text)) throw FuzzFinding("the refusal quotes the ID token");
        return;
    }
    if (!log.records().empty()) throw FuzzFinding("an ID token that was read is logged as a failure");
    // Decoded again only after the log was found empty, since a failure here could add a record of
    // its own.
    const JwtParts parts = parse_jwt(*id_token);
    if (!parts.header || !parts.payload || !parts.signature)
        throw FuzzFinding("claims read from a token that does not decode");
    check_claims_again(parts, claims);
}

}  // namespace tallyslip::fuzz
