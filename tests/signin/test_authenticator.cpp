// The browser sign-in against a local HTTPS identity provider: the
// authorization request, the token request, the return route and its
// failures, the listener's port and address, and what reaches the log.

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include "signin/test_authenticator_support.hpp"
#include "support/expect_throw_msg.hpp"
#include "signin/oauth_client.hpp"

using namespace sign_in_test;
using tallyslip::testing::browse;
using tallyslip::testing::browser_get;
using tallyslip::testing::make_jwt;
using tallyslip::testing::ProviderAnswer;
namespace hooks = tallyslip::authenticator_test;

namespace {

// The claims of the provider's usual ID token as the callback gets them: user id first, e-mail
// second. Cases that expect a completed sign-in compare the recorded calls with this value.
const Call default_call{"user-7f3a", "operator@shop.test"};

// Keeps order and repeats, so comparing the result with a fixed list fails on a missing, extra,
// repeated or reordered parameter.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& params) {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p.first);
    return out;
}

// Tests the shape of a 32-byte value in base64url without padding: 256 bits at 6 bits a character
// need 43 characters (42 would hold just 252). The cast matters because std::isalnum is undefined
// for negative char values.
bool is_b64url_secret(const std::string& s) {
    return s.size() == 43 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
           });
}

// ---- The whole flow -----------------------------------------------------------

TEST_F(SignInTest, CompletesAndSendsExactlyTheExpectedRequests) {
    std::string url = start_first_sign_in(signed_in_.callback());

    // The authorization request: the provider's page, the parameters of an
    // authorization-code request with PKCE, no scope.
    EXPECT_TRUE(url.starts_with(provider_->origin() + "/oauth2/authorize?")) << url;
    auto params = query_params(url);
    // The whole list is compared, so an added scope parameter would fail here even though no line
    // asks about scope by name.
    EXPECT_EQ(names_of(params), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state",
                                                          "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(param(url, "response_type"), "code");
    EXPECT_EQ(param(url, "client_id"), test_client_id);
    EXPECT_EQ(param(url, "redirect_uri"), "http://127.0.0.1:3001/shop/return");
    EXPECT_EQ(param(url, "code_challenge_method"), "S256");
    EXPECT_TRUE(is_b64url_secret(param(url, "state"))) << param(url, "state");

    auto hops = browse(url);
    // The walk has three stops: the provider's redirect, the return route's redirect and the
    // success page. Stopping here on another count keeps the indexing below within bounds.
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[0].status, 302);
    EXPECT_TRUE(hops[0].location.starts_with("http://127.0.0.1:3001/shop/return?code=")) << hops[0].location;
    EXPECT_EQ(hops[1].status, 302);
    EXPECT_EQ(hops[1].location, "/success");
    EXPECT_EQ(hops[2].url, "http://127.0.0.1:3001/success");
    EXPECT_EQ(hops[2].status, 200);
    EXPECT_EQ(hops[2].content_type, "text/html; charset=utf-8");
    EXPECT_EQ(hops[2].body, "Login successful! You can close this window.<script>window.close();</script>");

    // The token request: a form with exactly these fields, the verifier that
    // belongs to the challenge, no secret and no credentials header.
    auto tokens = provider_->token_requests();
    ASSERT_EQ(tokens.size(), 1u);
    const auto& form = tokens[0].params;
    // A set drops repeats, so it shows which fields are present but not how often. The size check
    // on the form itself closes that gap: five names and five entries mean that no field was sent
    // twice.
    std::set<std::string> fields;
    for (const auto& [k, v] : form) fields.insert(k);
    EXPECT_EQ(fields, (std::set<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
    EXPECT_EQ(form.size(), 5u);
    EXPECT_EQ(form.find("grant_type")->second, "authorization_code");
    // The code must be the very one the provider put into its redirect, which ties the token
    // request to this walk.
    EXPECT_EQ(form.find("code")->second, param(hops[0].location, "code"));
    EXPECT_EQ(form.find("redirect_uri")->second, "http://127.0.0.1:3001/shop/return");
    EXPECT_EQ(form.find("client_id")->second, test_client_id);
    const std::string verifier = form.find("code_verifier")->second;
    EXPECT_TRUE(is_b64url_secret(verifier)) << verifier;
    // This is the S256 rule of PKCE: the challenge sent through the browser is the base64url
    // SHA-256 of the verifier, which appears only later, in the token request.
    EXPECT_EQ(tallyslip::testing::s256(verifier), param(url, "code_challenge"));
    EXPECT_EQ(tokens[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_FALSE(tokens[0].has_authorization_header);

    EXPECT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
    // Equality with the full list also shows that a successful sign-in logs nothing beyond these
    // two lines.
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO begin oauth_login", "INFO User: operator@shop.test"}));
}

TEST_F(SignInTest, DesktopOpenerStartsTheBrowserOnPathWithTheUrlAsOneArgument) {
    install_opener(TALLYSLIP_STAND_IN_BROWSER);
    const fs::path transcript = pki_.path() / "browser.txt";
    ScopedEnv log("STAND_IN_BROWSER_LOG", transcript.string());
    start_sign_in(signed_in_.callback());
    ASSERT_TRUE(wait_for_file(transcript)) << "the browser never finished";

    auto authorizations = provider_->authorizations();
    ASSERT_EQ(authorizations.size(), 1u);
    // Rebuilt from the query the provider received. The transcript must show the same text as the
    // single argument, so a URL cut or split at an ampersand on its way through the opener would
    // not match.
    const std::string url = provider_->origin() + "/oauth2/authorize?" + authorizations[0].query;
    // The authorization code is the first secret the provider hands out. With at(), a provider
    // that issued none raises an exception instead of reading past the end.
    const std::string code = provider_->secrets_issued().at(0);
    const std::string state = authorizations[0].params.find("state")->second;
    EXPECT_EQ(read_file(transcript),
              "args 1 " + url +
                  "\n"
                  "302 " +
                  url +
                  "\n"
                  "302 http://127.0.0.1:3001/shop/return?code=" +
                  code + "&state=" + state +
                  "\n"
                  "200 http://127.0.0.1:3001/success\n"
                  "\n"
                  "Login successful! You can close this window.<script>window.close();</script>");
    EXPECT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
    EXPECT_EQ(provider_->token_requests().size(), 1u);
}

TEST_F(SignInTest, SuccessPageAnswersBeforeAnyRedirect) {
    // The returned URL is dropped on purpose of the scenario: no browser visits the provider, so
    // the success page is asked for while the sign-in is still pending. The page must neither
    // trigger a token request nor run the callback.
    start_first_sign_in(signed_in_.callback());
    auto hop = browser_get(listener_origin + "/success");
    EXPECT_EQ(hop.status, 200);
    EXPECT_EQ(hop.body, std::string(tallyslip::success_page_body));
    EXPECT_TRUE(provider_->token_requests().empty());
    EXPECT_TRUE(signed_in_.calls().empty());
}

TEST_F(SignInTest, EverySignInHasItsOwnStateAndVerifier) {
    std::string first = start_first_sign_in(signed_in_.callback());
    // Called directly because the listener is already running by now, and the call then returns
    // without serving. Both URLs therefore come from the same process and listener, and any
    // difference is made per sign-in.
    tallyslip::oauth_login(signed_in_.callback());
    std::string second = opened_.next();
    EXPECT_NE(param(first, "state"), param(second, "state"));
    EXPECT_NE(param(first, "code_challenge"), param(second, "code_challenge"));
}

// ---- The callback and the listener across sign-ins ----------------------------

TEST_F(SignInTest, WithoutCallbackNothingHappens) {
    // The callback is checked before anything else happens. The lines below show the order: no
    // begin line in the log, no browser opened, no listener started and nothing accepting
    // connections on the port.
    ASSERT_THROW_MSG(tallyslip::oauth_login(nullptr), std::invalid_argument, "callback function is required");
    EXPECT_TRUE(log_.lines().empty());
    EXPECT_EQ(opened_.pending(), 0u);
    EXPECT_FALSE(hooks::listener_running());
    EXPECT_EQ(try_connect(AF_INET, "127.0.0.1", 3001), ECONNREFUSED);
}

TEST_F(SignInTest, WithoutCallbackTheEarlierSignInStays) {
    CallbackLog first;
    std::string url = start_first_sign_in(first.callback());
    // An empty std::function is refused like the null pointer in the test above. The refusal must
    // come before the pending state is replaced, or the walk below would end with 500 instead of
    // reaching the first callback.
    EXPECT_THROW(tallyslip::oauth_login({}), std::invalid_argument);
    EXPECT_EQ(opened_.pending(), 0u);

    auto hops = browse(url);
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1].status, 302);
    EXPECT_EQ(first.calls(), std::vector<Call>{default_call});
}

TEST_F(SignInTest, SecondSignInReusesTheListenerWithTheNewerStateAndCallback) {
    // Two separate logs tell which callback ran; with a shared one, a call to the replaced
    // callback would look like success.
    CallbackLog first, second;
    std::string first_url = start_first_sign_in(first.callback());

    // Returns at once: the listener of the first sign-in serves this one.
    tallyslip::oauth_login(second.callback());
    std::string second_url = opened_.next();
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO begin oauth_login", "INFO begin oauth_login"}));

    auto hops = browse(second_url);
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1].status, 302);
    EXPECT_EQ(hops[2].status, 200);
    EXPECT_TRUE(first.calls().empty());
    EXPECT_EQ(second.calls(), std::vector<Call>{default_call});

    // The earlier browser window comes back late: its state is no longer
    // the pending one, so no token request is made for it.
    auto late = browse(first_url);
    // Two stops instead of three: the provider still redirects the old URL, then the return route
    // answers 500 and gives no further redirect to follow.
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[1].status, 500);
    // The one request belongs to the second sign-in, counted before the late window came back.
    EXPECT_EQ(provider_->token_requests().size(), 1u);
    EXPECT_TRUE(first.calls().empty());
    EXPECT_EQ(second.calls().size(), 1u);
}

// ---- The return route's failures ------------------------------------------------

struct ReturnCase {
    // Doubles as the suffix of the generated test name, so it must be unique within the suite and
    // made of letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Changes the provider or its answers before the sign-in.
    std::function<void(SignInTest&, TestIdentityProvider&)> arrange = {};
    // The return URL the browser brings back, from the provider's redirect.
    std::function<std::string(const std::string& redirect)> back = {};
    // Makes the recorded callback fail. The case that sets it keeps the default calls and log
    // lines, so the callback is still reached and the user still logged; only the browser's answer
    // changes to 500.
    bool callback_fails = false;
    // The defaults from here on describe a completed sign-in, so a case states just what differs
    // from it. The case "completes" gives nothing but its name.
    int status = 302;
    // Tells how far a failing sign-in got: 0 when the return is refused before the exchange, 1
    // when the code was sent and the provider's answer was the problem.
    std::size_t token_requests = 1;
    std::vector<Call> calls = {default_call};
    std::vector<std::string> log = {"INFO begin oauth_login", "INFO User: operator@shop.test"};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in reports; without
// it the struct would appear as raw bytes.
void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

std::string replace_param(const std::string& url, const std::string& name, const std::string& value) {
    std::string out = url.substr(0, url.find('?'));
    // The separator turns into an ampersand after the first parameter actually written, not the
    // first one read, so removing the leading parameter still leaves a well-formed query.
    char sep = '?';
    for (const auto& [k, v] : query_params(url)) {
        if (k == name && value.empty()) continue;
        out += sep + k + "=" + httplib::detail::encode_query_param(k == name ? value : v);
        sep = '&';
    }
    return out;
}

// The value is spliced in as raw JSON, without quotes of its own. That is how a case can send a
// number such as 42 where text is expected; a JSON string would have to bring its quotes along.
void answer_id_token(TestIdentityProvider& p, const std::string& json_value) {
    p.set_token_answer({200, R"({"access_token":"at","token_type":"Bearer","id_token":)" + json_value + "}"});
}

const std::string header_json = R"({"alg":"RS256","typ":"JWT"})";
// The log of a sign-in that ended without a user and without a token parsing error. Several
// different failures share it, so the cases tell them apart by status and by the number of token
// requests.
const std::vector<std::string> begin_only = {"INFO begin oauth_login"};
// Expected when the ID token itself cannot be taken apart. A token that parses but carries
// unusable claims gives begin_only instead, as the payload_array and claim_not_text cases show.
std::vector<std::string> with_jwt_error(const std::string& reason) {
    return {"INFO begin oauth_login", "ERROR Failed to parse JWT: " + reason};
}

class ReturnRoute : public SignInTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(ReturnRoute, AnswersAndCallsBack) {
    const ReturnCase& c = GetParam();
    // Has to run before the sign-in starts, so that the provider already holds the altered answer
    // when the token request arrives.
    if (c.arrange) c.arrange(*this, *provider_);
    std::string url = start_first_sign_in(signed_in_.callback(c.callback_fails));
    // The case's function rewrites the provider's redirect before the browser follows it, which
    // imitates a return URL changed on the way. Without one, an empty function is passed and the
    // redirect is followed as it came.
    auto hops = browse(url, c.back ? c.back : std::function<std::string(const std::string&)>{});
    // At least two stops are needed for the indexing below; the exact count depends on the outcome
    // and is checked in each branch.
    ASSERT_GE(hops.size(), 2u);
    EXPECT_EQ(hops[0].status, 302);
    EXPECT_TRUE(hops[1].url.starts_with("http://127.0.0.1:3001/shop/return")) << hops[1].url;
    EXPECT_EQ(hops[1].status, c.status);
    if (c.status == 302) {
        ASSERT_EQ(hops.size(), 3u);
        EXPECT_EQ(hops[2].status, 200);
    } else {
        EXPECT_EQ(hops.size(), 2u);
        // A failure gives the browser an empty page: the reason is not shown there, whatever went
        // wrong.
        EXPECT_EQ(hops[1].body, "");
    }
    EXPECT_EQ(provider_->token_requests().size(), c.token_requests);
    EXPECT_EQ(signed_in_.calls(), c.calls);
    EXPECT_EQ(log_.lines(), c.log);
}

// The cases run from a changed return URL, through bad token answers, to unusable ID tokens and
// claims. In payload_remainder_one the 13 characters are three groups of four plus one; a lone
// base64url character carries 6 bits, too few for a byte, so no decoder can accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnRoute,
    ::testing::Values(
        ReturnCase{"completes"},
        ReturnCase{.name = "no_state",
                   .back = [](const std::string& r) { return replace_param(r, "state", ""); },
                   .status = 500,
                   .token_requests = 0,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{.name = "other_state",
                   .back =
                       [](const std::string& r) {
                           // The replacement encodes 32 bytes and so has the same 43-character
                           // shape as a real state. The refusal must therefore come from comparing
                           // values, not from a check of length or alphabet.
                           return replace_param(r, "state",
                                                tallyslip::testing::b64url("0123456789abcdef0123456789abcdef"));
                       },
                   .status = 500,
                   .token_requests = 0,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{.name = "state_twice",
                   .back =
                       [](const std::string& r) {
                           // The genuine state stays first and a different one follows. Taking
                           // just the first match would let this return through; the expected 500
                           // with no token request requires the conflict to be noticed.
                           return r + "&state=" + tallyslip::testing::b64url("0123456789abcdef0123456789abcdef");
                       },
                   .status = 500,
                   .token_requests = 0,
                   .calls = {},
                   .log = begin_only},
        // The listener's server keeps one of a key=value given twice byte
        // for byte: no other state is offered, and the sign-in completes.
        ReturnCase{.name = "state_twice_byte_for_byte",
                   .back =
                       [](const std::string& r) {
                           // Copies everything from the state onward, which is the state alone
                           // because the provider puts it last: "?code=a&state=b" becomes
                           // "?code=a&state=b&state=b". The npos check matters since substr would
                           // throw on a position past the end.
                           const auto state = r.find("&state=");
                           return state == std::string::npos ? r : r + r.substr(state);
                       }},
        ReturnCase{.name = "no_code_user_refused",
                   .back = [](const std::string& r) { return replace_param(r, "code", "") + "&error=access_denied"; },
                   .status = 500,
                   .token_requests = 0,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{
            .name = "empty_code",
            .back = [](const std::string& r) { return r.substr(0, r.find("code=") + 5) + r.substr(r.find('&')); },
            .status = 500,
            .token_requests = 0,
            .calls = {},
            .log = begin_only},
        ReturnCase{.name = "provider_rejects_the_code",
                   .arrange =
                       [](SignInTest&, TestIdentityProvider& p) {
                           // The token request count keeps its default of 1 here: the code was
                           // sent, and it is the provider that turned it down.
                           p.set_token_answer({400, R"({"error":"invalid_grant"})"});
                       },
                   .status = 500,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{.name = "provider_error_with_status_200",
                   .arrange =
                       [](SignInTest&, TestIdentityProvider& p) {
                           // A 200 status alone does not make the answer a success. The log
                           // differs from that of token_response_without_id_token: an error answer
                           // ends the sign-in before the ID token is looked for, so no parsing
                           // error is logged.
                           p.set_token_answer({200, R"({"error":"server_error"})"});
                       },
                   .status = 500,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{.name = "token_response_not_json",
                   .arrange =
                       [](SignInTest&, TestIdentityProvider& p) {
                           // The third value replaces the content type, so both the body and its
                           // label are those of an HTML page.
                           p.set_token_answer({200, "<html>maintenance</html>", "text/html"});
                       },
                   .status = 500,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{.name = "token_response_without_id_token",
                   .arrange = [](SignInTest&, TestIdentityProvider& p) { p.set_id_token(std::nullopt); },
                   .status = 500,
                   .calls = {},
                   .log = with_jwt_error("the token is absent")},
        ReturnCase{.name = "id_token_not_text",
                   .arrange = [](SignInTest&, TestIdentityProvider& p) { answer_id_token(p, "42"); },
                   .status = 500,
                   .calls = {},
                   .log = with_jwt_error("the token is a number, not text")},
        ReturnCase{.name = "id_token_two_segments",
                   .arrange = [](SignInTest&, TestIdentityProvider& p) { p.set_id_token("e30.e30"); },
                   .status = 500,
                   .calls = {},
                   .log = with_jwt_error("the token has 2 segments, not 3")},
        ReturnCase{.name = "id_token_four_segments",
                   .arrange = [](SignInTest&, TestIdentityProvider& p) { p.set_id_token("e30.e30.c2ln.c2ln"); },
                   .status = 500,
                   .calls = {},
                   .log = with_jwt_error("the token has 4 segments, not 3")},
        ReturnCase{.name = "payload_remainder_one",
                   .arrange = [](SignInTest&, TestIdentityProvider& p) { p.set_id_token("e30.eyJhYmMiOjF9A.c2ln"); },
                   .status = 500,
                   .calls = {},
                   .log = with_jwt_error("the payload is not valid base64url: a base64url text of 13 characters "
                                         "leaves a remainder of 1 when divided by 4")},
        ReturnCase{
            .name = "payload_array",
            .arrange = [](SignInTest&,
                          TestIdentityProvider& p) { p.set_id_token(make_jwt(header_json, R"(["user-7f3a"])")); },
            .status = 500,
            .calls = {},
            .log = begin_only},
        ReturnCase{.name = "payload_number",
                   .arrange = [](SignInTest&, TestIdentityProvider& p) { p.set_id_token(make_jwt(header_json, "7")); },
                   .status = 500,
                   .calls = {},
                   .log = begin_only},
        ReturnCase{
            .name = "claim_not_text",
            .arrange =
                [](SignInTest&, TestIdentityProvider& p) {
                    // The token is well formed and its payload is an object, but sub is a number.
                    // It must not be converted to the text "1234"; the sign-in fails and the
                    // callback is not run.
                    p.set_id_token(make_jwt(header_json, R"({"sub":1234,"email":"operator@shop.test"})"));
                },
            .status = 500,
            .calls = {},
            .log = begin_only},
        ReturnCase{
            .name = "no_email",
            .arrange = [](SignInTest&,
                          TestIdentityProvider& p) { p.set_id_token(make_jwt(header_json, R"({"sub":"user-7f3a"})")); },
            .calls = {Call{"user-7f3a", std::nullopt}},
            .log = {"INFO begin oauth_login", "INFO User: (no e-mail)"}},
        ReturnCase{
            .name = "no_sub",
            .arrange =
                [](SignInTest&, TestIdentityProvider& p) {
                    // A null claim counts as an absent one, not as a claim of the wrong type: the
                    // sign-in completes and the callback gets no user id. Compare claim_not_text,
                    // where a number ends it.
                    p.set_id_token(make_jwt(header_json, R"({"email":"operator@shop.test","sub":null})"));
                },
            .calls = {Call{std::nullopt, "operator@shop.test"}}},
        ReturnCase{.name = "callback_fails", .callback_fails = true, .status = 500}),
    [](const ::testing::TestParamInfo<ReturnCase>& param) { return std::string(param.param.name); });

// ---- A sign-in is used once -----------------------------------------------------

// The returns a browser brings to the listener, in order: the provider's
// redirect as it came, or the same with another state.
struct Return {
    // True sends the same redirect with a foreign state in place of the genuine one.
    bool other_state;
    int status;
};

struct SingleUseCase {
    const char* name;
    std::function<void(TestIdentityProvider&)> arrange = {};
    // Sent one after another in this order, each answered before the next goes out, so an expected
    // status may depend on the returns before it.
    std::vector<Return> returns;
    std::vector<Call> calls = {default_call};
};

void PrintTo(const SingleUseCase& c, std::ostream* os) { *os << c.name; }

class SingleUse : public SignInTest, public ::testing::WithParamInterface<SingleUseCase> {};

TEST_P(SingleUse, TheFirstReturnWithTheStateConsumesIt) {
    const SingleUseCase& c = GetParam();
    if (c.arrange) c.arrange(*provider_);
    std::string url = start_first_sign_in(signed_in_.callback());
    // One request that does not follow the redirect. The test thus holds a genuine return URL that
    // has not yet reached the listener and can deliver it as often as a case asks.
    const std::string redirect = browser_get(url).location;
    ASSERT_TRUE(redirect.starts_with(listener_origin + "/shop/return?")) << redirect;
    const std::string other =
        replace_param(redirect, "state", tallyslip::testing::b64url("0123456789abcdef0123456789abcdef"));
    for (const Return& r : c.returns) EXPECT_EQ(browser_get(r.other_state ? other : redirect).status, r.status);

    // Holds for all the cases, however many returns they send: the first genuine return makes the
    // one exchange, and both replays and foreign states are turned away before the provider is
    // asked.
    EXPECT_EQ(provider_->token_requests().size(), 1u);
    EXPECT_EQ(signed_in_.calls(), c.calls);
    std::vector<std::string> log = begin_only;
    // One user line is expected for each callback run, so a case without calls expects the begin
    // line alone. The fallback text matches what the module logs when the e-mail claim is missing.
    for (const auto& call : c.calls) log.push_back("INFO User: " + call.second.value_or("(no e-mail)"));
    EXPECT_EQ(log_.lines(), log);
}

// In another_state_consumes_nothing the foreign state gets 500, the genuine return still completes
// with 302, and from then on both get 500. Had the first mismatch cleared the pending state, the
// second step would fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, SingleUse,
    ::testing::Values(SingleUseCase{.name = "replayed_after_a_sign_in",
                                    .returns = {{false, 302}, {false, 500}, {false, 500}}},
                      SingleUseCase{.name = "replayed_after_the_provider_refused_the_code",
                                    .arrange =
                                        [](TestIdentityProvider& p) {
                                            // The refusal comes after the state has been taken, so
                                            // sending the same return again gets 500 without a
                                            // second token request.
                                            p.set_token_answer({400, R"({"error":"invalid_grant"})"});
                                        },
                                    .returns = {{false, 500}, {false, 500}},
                                    .calls = {}},
                      SingleUseCase{.name = "another_state_consumes_nothing",
                                    .returns = {{true, 500}, {false, 302}, {true, 500}, {false, 500}}}),
    [](const auto& param) { return std::string(param.param.name); });

// The state is taken when the return arrives, not once the exchange ends: a
// replay that comes while the provider is still answering the first gets the
// error answer at once.
TEST_F(SignInTest, ReplayDuringTheFirstExchangeReachesNoProvider) {
    std::string url = start_first_sign_in(signed_in_.callback());
    const std::string redirect = browser_get(url).location;
    // Set before the return is delivered: the provider records the token request but withholds its
    // answer, which keeps the first exchange open for as long as the test needs.
    provider_->hold_token_answers();
    // Runs on its own thread because this request cannot finish until the answers are released
    // further down.
    auto first = std::async(std::launch::async, [&] { return browser_get(redirect); });
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Waits until the provider has seen the request, which proves that the first return is inside
    // its exchange. A replay sent earlier could overtake it and be the one that completes.
    while (provider_->token_requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(provider_->token_requests().size(), 1u);

    auto replay = std::async(std::launch::async, [&] { return browser_get(redirect); });
    // The wait in the condition is also the pause between rounds, hence the empty body. The loop
    // ends when the replay is answered, when a second token request shows up, or at the deadline
    // shared with the loop above.
    while (replay.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           provider_->token_requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    }
    // Checked while the answers are still held, so a replay that had reached the provider would be
    // counted here.
    EXPECT_EQ(provider_->token_requests().size(), 1u);
    // Must come before the get() calls: the first request is waiting for this release, and asking
    // for its result earlier would block for good.
    provider_->release_token_answers();
    EXPECT_EQ(replay.get().status, 500);
    EXPECT_EQ(first.get().status, 302);
    EXPECT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
}

// ---- The token request follows no redirect ------------------------------------------

class TokenRedirect : public SignInTest, public ::testing::WithParamInterface<int> {};

TEST_P(TokenRedirect, EndsTheSignInAndTheOtherOriginSeesNothing) {
    // The other origin is trusted as much as the provider: had the module
    // followed the redirect, the code and verifier would have reached it.
    auto elsewhere = other_provider(ca_, "elsewhere", "IP:127.0.0.1");
    provider_->set_token_answer({.status = GetParam(), .body = "", .location = elsewhere->origin() + "/oauth2/token"});
    std::string url = start_first_sign_in(signed_in_.callback());
    auto hops = browse(url);
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].status, 500);
    EXPECT_EQ(provider_->token_requests().size(), 1u);
    // Looks at requests of every kind, not just token requests, so a redirect followed with a
    // plain GET would be noticed as well.
    EXPECT_TRUE(elsewhere->requests().empty());
    EXPECT_TRUE(signed_in_.calls().empty());
    EXPECT_EQ(log_.lines(), begin_only);
}

// The statuses differ in what a following client would send: 307 and 308 repeat the POST with its
// body, while after 303, and commonly after 301 and 302, clients switch to GET.
INSTANTIATE_TEST_SUITE_P(Statuses, TokenRedirect, ::testing::Values(301, 302, 303, 307, 308),
                         [](const auto& param) { return "status_" + std::to_string(param.param); });

// The provider cannot be trusted or reached: the browser comes back with a
// code of its own, and the module's token request fails before any HTTP.
struct UnreachableCase {
    const char* name;
    // OtherCa and OtherHost put a running server behind a certificate that must be refused, for
    // its issuer or for its name; NothingListens leaves no server at all.
    enum Kind { OtherCa, OtherHost, NothingListens } kind;
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class UntrustedProvider : public SignInTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(UntrustedProvider, FailsWithoutCallback) {
    tallyslip::testing::TestCa stranger("Some Other CA");
    // Stays null for NothingListens, which is why the later check on its token requests is
    // guarded.
    std::unique_ptr<TestIdentityProvider> other;
    switch (GetParam().kind) {
    case UnreachableCase::OtherCa: other = other_provider(stranger, "stranger", "IP:127.0.0.1"); break;
    // Signed by the same CA as the regular provider, so the issuer is acceptable and just the name
    // provider.test can be the reason for the refusal.
    case UnreachableCase::OtherHost: other = other_provider(ca_, "misnamed", "DNS:provider.test"); break;
    case UnreachableCase::NothingListens: break;
    }
    std::string origin = other ? other->origin() : "https://127.0.0.1:" + std::to_string(free_loopback_port());
    // Must precede the sign-in, since the authorization URL is already built from this origin, as
    // the check below confirms.
    hooks::use_provider(origin, test_client_id);

    std::string url = start_first_sign_in(signed_in_.callback());
    EXPECT_TRUE(url.starts_with(origin + "/oauth2/authorize?"));
    // The code is invented because this provider cannot issue one, but the state is the genuine
    // one from the URL. With a wrong state the return would be refused before the token request,
    // and the certificate would not be tested at all.
    auto back = browser_get(listener_origin + "/shop/return?code=made-up-code&state=" + param(url, "state"));
    EXPECT_EQ(back.status, 500);
    if (other) {
        EXPECT_TRUE(other->token_requests().empty());
    }
    // The fixture's own provider must see nothing either: the module may not fall back to an
    // origin set before.
    EXPECT_TRUE(provider_->token_requests().empty());
    EXPECT_TRUE(signed_in_.calls().empty());
    EXPECT_EQ(log_.lines(), begin_only);
}

INSTANTIATE_TEST_SUITE_P(Cases, UntrustedProvider,
                         ::testing::Values(UnreachableCase{"certificate_from_another_ca", UnreachableCase::OtherCa},
                                           UnreachableCase{"certificate_for_another_host", UnreachableCase::OtherHost},
                                           UnreachableCase{"nothing_listens", UnreachableCase::NothingListens}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- The listener's port and address ---------------------------------------------

struct PortHolder {
    const char* name;
    bool reuse_port;  // the holder lets others share the port, as some servers do
};

void PrintTo(const PortHolder& c, std::ostream* os) { *os << c.name; }

class PortTaken : public SignInTest, public ::testing::WithParamInterface<PortHolder> {};

TEST_P(PortTaken, EndsTheSignInAndTheNextOneTriesAgain) {
    // Takes the listener's port before the sign-in does. SO_REUSEADDR lets the bind succeed even
    // if closed connections from an earlier test still linger on the port.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // On Linux sockets that all set SO_REUSEPORT can share a port. A sign-in listener that set it
    // too would start beside this holder and get some of the connections, so the shareable case
    // must report the port as taken as well.
    if (GetParam().reuse_port) ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port 3001 is busy";
    // Binding alone is not enough: Linux lets two sockets with SO_REUSEADDR bind the same port as
    // long as neither is listening.
    ASSERT_EQ(::listen(holder, 4), 0);

    std::string stderr_text;
    {
        StderrCapture err(pki_.path() / "stderr.txt");
        // Runs on another thread so that the wait can be limited: a call that did get the port
        // would go on serving and not return.
        auto call = std::async(std::launch::async, [&] { tallyslip::oauth_login(signed_in_.callback()); });
        ASSERT_EQ(call.wait_for(patience), std::future_status::ready) << "the sign-in went on serving";
        // get() rethrows the exception that ended the call on the other thread, which makes its
        // type and message available here.
        EXPECT_THROW_MSG(call.get(), tallyslip::SignInListenerUnavailable,
                         "the sign-in listener cannot start: 127.0.0.1:3001 is in use, "
                         "perhaps by another TallySlip window");
        stderr_text = err.text();
    }
    // The caller reports it: the module adds nothing of its own.
    EXPECT_EQ(stderr_text, "");
    // The begin line is written before the port is tried, so it stays in the log even though the
    // sign-in fails.
    EXPECT_EQ(log_.lines(), begin_only);
    EXPECT_FALSE(hooks::listener_running());
    // No browser: it would come back to whoever holds the port.
    EXPECT_EQ(opened_.pending(), 0u);
    ::close(holder);

    // With the holder closed, the same process signs in normally. The failed attempt must
    // therefore leave nothing behind that claims a listener is running.
    std::string url = start_first_sign_in(signed_in_.callback());
    auto hops = browse(url);
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1].status, 302);
    EXPECT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
}

INSTANTIATE_TEST_SUITE_P(Holders, PortTaken,
                         ::testing::Values(PortHolder{"exclusive", false}, PortHolder{"shareable", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// Listening sockets on port 3001 in /proc/net/tcp or tcp6: their local
// addresses as the kernel writes them (hex).
std::vector<std::string> listeners_on_3001(const char* table) {
    std::vector<std::string> out;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The state column 0A means listening, which leaves out connections that merely use the
        // port. The port is in hex: 0BB9 is 11*256 + 11*16 + 9 = 3001.
        if (state == "0A" && local.ends_with(":0BB9")) out.push_back(local);
    }
    return out;
}

TEST_F(SignInTest, ListenerIsReachableOnlyOn127001) {
    start_first_sign_in(signed_in_.callback());
    EXPECT_EQ(listeners_on_3001("/proc/net/tcp"), std::vector<std::string>{"0100007F:0BB9"});
    EXPECT_TRUE(listeners_on_3001("/proc/net/tcp6").empty());
    EXPECT_EQ(try_connect(AF_INET, "127.0.0.1", 3001), 0);
    EXPECT_EQ(try_connect(AF_INET, "127.0.0.2", 3001), ECONNREFUSED);
    // Which error comes back depends on how far the machine supports IPv6, so each of these four
    // counts as unreachable; a successful connect, 0, does not.
    int v6 = try_connect(AF_INET6, "::1", 3001);
    EXPECT_TRUE(v6 == ECONNREFUSED || v6 == EADDRNOTAVAIL || v6 == EAFNOSUPPORT || v6 == ENETUNREACH) << v6;
}

TEST_F(SignInTest, ListenerAnswersWhileAnotherRequestWaitsForTheProvider) {
    std::string url = start_first_sign_in(signed_in_.callback());
    provider_->hold_token_answers();
    auto first = std::async(std::launch::async, [&] { return browse(url); });
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Until the provider has the token request, the return route may not be waiting yet, and the
    // success page below would prove nothing about serving two requests at once.
    while (provider_->token_requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(provider_->token_requests().size(), 1u);

    // The return route waits for the provider on its own thread.
    EXPECT_EQ(browser_get(listener_origin + "/success").status, 200);
    // The callback waits for the exchange: while the provider holds its answer there is no user to
    // report.
    EXPECT_TRUE(signed_in_.calls().empty());

    // Lets the held request finish; it has to happen before get(), which would otherwise wait for
    // an answer that cannot come.
    provider_->release_token_answers();
    auto hops = first.get();
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1].status, 302);
    EXPECT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
}

TEST_F(SignInTest, OtherPathsAndMethodsAreNotFound) {
    start_first_sign_in(signed_in_.callback());
    EXPECT_EQ(browser_get(listener_origin + "/").status, 404);
    // The route must match the whole path, not just its beginning.
    EXPECT_EQ(browser_get(listener_origin + "/shop/return/extra").status, 404);
    httplib::Client client(listener_origin);
    auto post = client.Post("/shop/return", "", "text/plain");
    // The result is empty when the request got no response at all, and reading the status would
    // then be invalid. The check after it demands just that a POST is not treated as a return,
    // without fixing the error status.
    ASSERT_TRUE(post);
    EXPECT_NE(post->status, 302);
    EXPECT_TRUE(signed_in_.calls().empty());
    EXPECT_TRUE(provider_->token_requests().empty());
}

// ---- Secrets stay out of logs and standard error --------------------------------

TEST_F(SignInTest, NoSecretReachesLogOrStandardError) {
    std::string url, stderr_text;
    {
        StderrCapture err(pki_.path() / "stderr.txt");
        url = start_first_sign_in(signed_in_.callback());
        // Walks a complete sign-in first, so that codes, tokens and a verifier have passed through
        // the module before the output is searched.
        ASSERT_EQ(browse(url).size(), 3u);
        // A failing sign-in reports too: the token response lacks the ID token.
        provider_->set_id_token(std::nullopt);
        tallyslip::oauth_login(signed_in_.callback());
        ASSERT_EQ(browse(opened_.next()).back().status, 500);
        stderr_text = err.text();
    }
    ASSERT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
    // The failing sign-in names the reason and the exception type but quotes nothing from the
    // token response. The successful one adds nothing to standard error.
    EXPECT_EQ(stderr_text, "Failed to parse JWT: the token is absent\nstd::invalid_argument: the token is absent\n");

    std::vector<std::string> secrets = provider_->secrets_issued();  // codes, access token, ID token
    // Five fits the two sign-ins: code, access token and ID token for the first, code and access
    // token for the second. The fixed count also keeps the search below from passing on a list
    // that is empty or too short.
    ASSERT_EQ(secrets.size(), 5u);
    secrets.push_back(param(url, "state"));
    secrets.push_back(param(url, "code_challenge"));
    // Covers both sign-ins, the failed one included, since its verifier was sent as well.
    for (const auto& request : provider_->token_requests())
        secrets.push_back(request.params.find("code_verifier")->second);
    // The ID token's parts and the user id are no less private.
    const std::string& id_token = TestIdentityProvider::default_id_token;
    // The parts are searched for separately because a message could quote a single segment, which
    // a search for the whole token would miss. For the payload 20 characters are enough to catch a
    // shortened copy too.
    secrets.push_back(id_token.substr(0, id_token.find('.')));
    secrets.push_back(id_token.substr(id_token.find('.') + 1, 20));
    secrets.push_back("user-7f3a");

    std::string everything = stderr_text + log_.all_text();
    // Takes in each regular file below the test's root directory, so a secret written to some file
    // other than the log is found as well. Binary mode keeps the bytes unchanged for the search.
    for (const auto& entry : fs::recursive_directory_iterator(env_.root())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        everything += std::string(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto& secret : secrets) EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    // Shows that the search had a real log to look at; with an empty one the checks above would
    // pass without meaning. The e-mail address is not among the secrets, and the log is expected
    // to name it.
    EXPECT_NE(log_.all_text().find("User: operator@shop.test"), std::string::npos);
}

}  // namespace
