// The OAuth pieces of the sign-in without any network: base64url, the PKCE
// challenge, the secrets, the authorization URL, the origin and client id
// checks, and the ID token decoder with its log line.

#include <gtest/gtest.h>

#include <set>

#include "signin/test_authenticator_support.hpp"
#include "support/expect_throw_msg.hpp"
#include "signin/oauth_client.hpp"

namespace oauth = tallyslip::oauth;
using sign_in_test::LogCapture;
using tallyslip::testing::b64url;

namespace {

// ---- base64url ------------------------------------------------------------------

TEST(Base64Url, EncodesAndDecodesTheRfcVectors) {
    // The last pair covers the two characters in which this alphabet differs from standard base64:
    // the bits of fb ff bf split into the values 62, 63, 62, 63, which standard base64 writes as
    // "+/+/" and this one as "-_-_". The others step through input lengths 0 to 6, so each
    // remainder of the length divided by 3 occurs.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(oauth::base64url_encode(plain), coded) << plain;
        EXPECT_EQ(oauth::base64url_decode(coded), plain) << coded;
        // The test's own coder builds the token segments of the JWT cases below, so a disagreement
        // here would make those results meaningless.
        EXPECT_EQ(b64url(plain), coded) << "the test's own coder agrees";
    }
}

// Trailing "=" must be dropped before the length is judged: "Zm9v==" has 6 characters, a remainder
// of 2, yet only the 4 before the padding count. Padding alone leaves an empty text, which decodes
// to nothing.
TEST(Base64Url, IgnoresPaddingHoweverLong) {
    EXPECT_EQ(oauth::base64url_decode("Zg=="), "f");
    EXPECT_EQ(oauth::base64url_decode("Zg===="), "f");
    EXPECT_EQ(oauth::base64url_decode("Zm9v=="), "foo");
    EXPECT_EQ(oauth::base64url_decode("=="), "");
}

TEST(Base64Url, RefusesRemainderOneAndForeignCharacters) {
    // One leftover character carries 6 bits, too few for a byte, so a remainder of 1 can't be
    // decoded. Positions in the messages count from 1. "Zg==Zg" shows that "=" is ignored only at
    // the end; in the middle it is a foreign character like any other, as is a space.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"Zm9vY", "a base64url text of 5 characters leaves a remainder of 1 when divided by 4"},
        {"Z", "a base64url text of 1 characters leaves a remainder of 1 when divided by 4"},
        {"Zm+v", "character 3 is not in the base64url alphabet"},
        {"Zm/v", "character 3 is not in the base64url alphabet"},
        {"Zg==Zg", "character 3 is not in the base64url alphabet"},
        {"Zm 9vY", "character 3 is not in the base64url alphabet"},
    };
    for (const auto& [text, message] : bad) {
        EXPECT_THROW_MSG(oauth::base64url_decode(text), std::invalid_argument, message) << text;
    }
}

// ---- PKCE, secrets and the authorization request ----------------------------------

TEST(Pkce, ChallengeIsS256OfTheVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(oauth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Secrets, CompareWholeValues) {
    EXPECT_TRUE(oauth::same_secret("abc", "abc"));
    EXPECT_TRUE(oauth::same_secret("", ""));
    EXPECT_FALSE(oauth::same_secret("abc", "abd"));
    EXPECT_FALSE(oauth::same_secret("abc", "ab"));
    EXPECT_FALSE(oauth::same_secret("", "a"));
    // The values differ only after a NUL byte; a comparison that treated them as C strings would
    // stop at "ab" and call them equal.
    EXPECT_FALSE(oauth::same_secret(std::string("ab\0c", 4), std::string("ab\0d", 4)));
}

TEST(Secrets, RandomBytesDiffer) {
    std::set<std::string> seen;
    // The set drops duplicates, so a single repeated draw would leave fewer than 16 entries.
    for (int i = 0; i < 16; ++i) seen.insert(oauth::random_bytes(32));
    EXPECT_EQ(seen.size(), 16u);
    EXPECT_EQ(oauth::random_bytes(32).size(), 32u);
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(oauth::url_encode("http://127.0.0.1:3001/shop/return"), "http%3A%2F%2F127.0.0.1%3A3001%2Fshop%2Freturn");
    // A space becomes %20 rather than the "+" of form encoding. The last three bytes are one
    // Korean syllable in UTF-8, and each byte is escaped on its own with upper-case hex digits.
    EXPECT_EQ(oauth::url_encode("aZ09-._~ +&=?#%\xed\x95\x9c"), "aZ09-._~%20%2B%26%3D%3F%23%25%ED%95%9C");
}

TEST(AuthorizationRequest, CarriesFreshStateAndChallenge) {
    const oauth::Client client{"https://auth.example.test:8443", "abcdefghijklmnopqrstuvwxyz",
                               "http://127.0.0.1:3001/shop/return"};
    auto a = oauth::make_authorization_request(client);
    auto b = oauth::make_authorization_request(client);
    // State and verifier are random, so the expected URL is put together from the values the
    // request returns. It carries the challenge derived from the verifier, not the verifier
    // itself. The state needs no escaping, as the base64url characters are all unreserved.
    EXPECT_EQ(a.url,
              "https://auth.example.test:8443/oauth2/authorize?response_type=code"
              "&client_id=abcdefghijklmnopqrstuvwxyz"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A3001%2Fshop%2Freturn"
              "&state=" +
                  a.state + "&code_challenge=" + oauth::code_challenge(a.code_verifier) +
                  "&code_challenge_method=S256");
    for (const auto& secret : {a.state, a.code_verifier, b.state, b.code_verifier}) {
        // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
        EXPECT_EQ(secret.size(), 43u);
        EXPECT_EQ(oauth::base64url_decode(secret).size(), 32u);
    }
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.code_verifier, b.code_verifier);
    // The state is readable in the URL, so a verifier equal to it would be disclosed there and
    // PKCE would protect nothing.
    EXPECT_NE(a.state, a.code_verifier);
}

// ---- Build-time values ----------------------------------------------------------

TEST(ProviderValues, OriginsAreHttpsWithoutPath) {
    // Ports 1 and 65535 are the ends of the accepted range; 0, 65536 and a leading zero are
    // refused below. Upper case is accepted in the host, but not in the scheme.
    for (const char* good :
         {"https://auth.vendora.example", "https://127.0.0.1:8443", "https://a-b.c:1", "https://X.example:65535"})
        EXPECT_TRUE(oauth::is_https_origin(good)) << good;
    for (const char* bad : {"http://auth.example", "https://", "https://auth.example/", "https://auth.example/x",
                            "https://auth.example:0", "https://auth.example:65536", "https://auth.example:08443",
                            "https://auth.example:", "https://user@auth.example", "https://-x.example",
                            "https://auth.example?x", "HTTPS://auth.example", " https://auth.example"})
        EXPECT_FALSE(oauth::is_https_origin(bad)) << bad;
}

TEST(ProviderValues, ClientIdsAre26LowerCaseLettersAndDigits) {
    EXPECT_TRUE(oauth::is_client_id("abcdefghijklmnopqrstuvwxyz"));
    EXPECT_TRUE(oauth::is_client_id("0123456789abcdef0123456789"));
    // The first two are one character too short and one too long (25 and 27); the next two have
    // the right length but one character outside the set.
    for (const char* bad : {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrstuvwxyz0", "Abcdefghijklmnopqrstuvwxyz",
                            "abcdefghijklmnopqrstuvwxy-", ""})
        EXPECT_FALSE(oauth::is_client_id(bad)) << bad;
}

TEST(ProviderValues, BuiltInOnesAreValid) {
    EXPECT_TRUE(oauth::is_client_id(tallyslip::client_id()));
    EXPECT_TRUE(tallyslip::authorize_url().ends_with("/oauth2/authorize"));
    EXPECT_TRUE(tallyslip::token_url().ends_with("/oauth2/token"));
    // 13 is the length of "/oauth2/token"; what remains is the origin the URL was built from.
    std::string origin = tallyslip::token_url().substr(0, tallyslip::token_url().size() - 13);
    EXPECT_TRUE(oauth::is_https_origin(origin)) << origin;
    // The test support's listener_origin spells out the same host and port, so the two have to
    // change together.
    EXPECT_EQ(tallyslip::redirect_uri, "http://127.0.0.1:3001/shop/return");
}

TEST(ProviderValues, TestEntryTakesOnlyValidValues) {
    namespace hooks = tallyslip::authenticator_test;
    // Each refused call has just one bad value, so neither check can hide behind the other.
    EXPECT_THROW(hooks::use_provider("http://127.0.0.1:8443", "abcdefghijklmnopqrstuvwxyz"), std::invalid_argument);
    EXPECT_THROW(hooks::use_provider("https://127.0.0.1:8443", "short"), std::invalid_argument);
    hooks::use_provider("https://127.0.0.1:8443", "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(tallyslip::token_url(), "https://127.0.0.1:8443/oauth2/token");
    EXPECT_EQ(tallyslip::client_id(), "abcdefghijklmnopqrstuvwxyz");
    // The provider values are shared by the whole process; without the reset, later tests would go
    // on seeing this one.
    hooks::reset();
    EXPECT_NE(tallyslip::token_url(), "https://127.0.0.1:8443/oauth2/token");
}

// ---- ID tokens --------------------------------------------------------------------

struct JwtCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and consist of
    // letters, digits and underscores.
    const char* name;
    // No value at all and a JSON null are separate cases with separate messages: "absent" and
    // "null, not text".
    std::optional<tallyslip::Value> token;
    // Compact JSON of header and payload, or the reason in the ERROR line.
    std::string header{}, payload{}, signature{}, error{};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// JwtCase; otherwise failures would show the parameter as raw bytes.
void PrintTo(const JwtCase& c, std::ostream* os) { *os << c.name; }

tallyslip::Value text(const std::string& s) { return tallyslip::Value(s); }

// Segments of every unpadded length class: "{}" is 3 characters, {"a":1}
// 10, {"abc":1} 12.
const std::string rem3 = b64url("{}"), rem2 = b64url(R"({"a":1})"), rem0 = b64url(R"({"abc":1})");

class ParseJwt : public ::testing::TestWithParam<JwtCase> {};

TEST_P(ParseJwt, DecodesOrLogsOneLine) {
    const JwtCase& c = GetParam();
    // Guards the premise of the cases below: had a segment another length, "remainders_3_and_2"
    // would still pass without testing what it says.
    ASSERT_EQ(rem3.size() % 4, 3u);
    ASSERT_EQ(rem2.size() % 4, 2u);
    ASSERT_EQ(rem0.size() % 4, 0u);
    // Has to exist before the call, since records arrive only while its handler is attached.
    LogCapture log;
    tallyslip::JwtParts parts = tallyslip::parse_jwt(c.token);
    // An empty reason marks a token that must decode, so a case meant to fail always needs its
    // reason filled in.
    if (c.error.empty()) {
        ASSERT_TRUE(parts.header && parts.payload && parts.signature);
        EXPECT_EQ(tallyslip::to_json(*parts.header), c.header);
        EXPECT_EQ(tallyslip::to_json(*parts.payload), c.payload);
        EXPECT_EQ(*parts.signature, c.signature);
        EXPECT_TRUE(log.lines().empty());
    } else {
        // The result is all or nothing: in "payload_not_json" the header is fine by itself, and is
        // still not handed out.
        EXPECT_FALSE(parts.header);
        EXPECT_FALSE(parts.payload);
        EXPECT_FALSE(parts.signature);
        // Comparing the whole list also proves that nothing else was logged.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Failed to parse JWT: " + c.error});
        // The trace follows the message: the failure's type and text.
        EXPECT_NE(log.all_text().find("std::invalid_argument: " + c.error), std::string::npos) << log.all_text();
    }
}

// The reasons follow the order of the checks: token type, number of segments, then the header
// before the payload, each as base64url first and JSON second. So ".." has its three segments, and
// its empty header passes as base64url but fails as JSON at column 1. Adding "A" to the 12
// characters of rem0 gives 13, a remainder of 1. The signature comes back as written, even "!!",
// and a payload may be an array.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ParseJwt,
    ::testing::Values(
        JwtCase{"remainders_3_and_2", text(rem3 + "." + rem2 + ".sig"), "{}", R"({"a":1})", "sig"},
        JwtCase{"remainders_0_and_3", text(rem0 + "." + rem3 + "."), R"({"abc":1})", "{}", ""},
        JwtCase{"padded_segment_decodes", text(rem3 + "=." + rem2 + "==.!!"), "{}", R"({"a":1})", "!!"},
        JwtCase{"signature_is_not_examined", text(rem3 + "." + rem0 + ".%%%.x"), "", "", "",
                "the token has 4 segments, not 3"},
        JwtCase{"unicode_claims", text(rem3 + "." + b64url(R"({"email":"점원@가게.kr"})") + ".s"), "{}",
                R"({"email":"점원@가게.kr"})", "s"},
        JwtCase{"absent", std::nullopt, "", "", "", "the token is absent"},
        JwtCase{"not_text", tallyslip::Value(std::int64_t{7}), "", "", "", "the token is a number, not text"},
        JwtCase{"null", tallyslip::Value(nullptr), "", "", "", "the token is null, not text"},
        JwtCase{"empty", text(""), "", "", "", "the token has 1 segments, not 3"},
        JwtCase{"two_segments", text(rem3 + "." + rem3), "", "", "", "the token has 2 segments, not 3"},
        JwtCase{"header_remainder_1", text(rem0 + "A." + rem3 + ".s"), "", "", "",
                "the header is not valid base64url: a base64url text of 13 characters leaves a remainder of 1 "
                "when divided by 4"},
        JwtCase{"payload_remainder_1", text(rem3 + "." + rem0 + "A.s"), "", "", "",
                "the payload is not valid base64url: a base64url text of 13 characters leaves a remainder of 1 "
                "when divided by 4"},
        JwtCase{"standard_alphabet", text(rem3 + ".ey+9.s"), "", "", "",
                "the payload is not valid base64url: character 3 is not in the base64url alphabet"},
        JwtCase{"empty_segments", text(".."), "", "", "", "the header is not valid JSON (line 1, column 1)"},
        JwtCase{"payload_not_json", text(rem3 + "." + b64url("{sub}") + ".s"), "", "", "",
                "the payload is not valid JSON (line 1, column 2)"},
        JwtCase{"payload_not_utf8", text(rem3 + "." + b64url("\"\xff\"") + ".s"), "", "", "",
                "the payload is not valid JSON (line 1, column 2)"},
        JwtCase{"payload_array_decodes", text(rem3 + "." + b64url("[1]") + ".s"), "{}", "[1]", "s"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
