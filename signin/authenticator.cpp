#include "signin/authenticator.hpp"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "signin/callback_listener.hpp"
#include "tallyslip/system/log.hpp"
#include "signin/oauth_client.hpp"
#include "tallyslip/system/opener.hpp"
#include "signin/sign_in_config.hpp"

#ifdef TALLYSLIP_AUTHENTICATOR_TEST_ENTRY
#include "signin/authenticator_test_entry.hpp"
#endif

namespace tallyslip {

namespace {

// What the latest sign-in keeps until the browser comes back. Replaced whole
// by the next sign-in, so a redirect always meets one consistent pair, and
// taken by the first redirect that carries its state.
struct PendingSignIn {
    std::string state;
    std::string code_verifier;
};

struct SignInModule {
    std::mutex mutex;
    std::shared_ptr<const SignInCallback> callback;
    std::shared_ptr<const PendingSignIn> pending;
    // A sign-in call is binding or serving the listener.
    bool listener_active = false;
    CallbackListener* listener = nullptr;
    std::condition_variable listener_ended;
#ifdef TALLYSLIP_AUTHENTICATOR_TEST_ENTRY
    std::optional<oauth::Client> client_override;
    std::function<void(const std::string&)> opener;
#endif
};

// Lives for the whole process and is never destroyed: the listener's
// threads may still be running while the process exits.
SignInModule& module_state() {
    static auto* state = new SignInModule;
    return *state;
}

oauth::Client sign_in_client() {
#ifdef TALLYSLIP_AUTHENTICATOR_TEST_ENTRY
    {
        auto& m = module_state();
        std::lock_guard lock(m.mutex);
        if (m.client_override) return *m.client_override;
    }
#endif
    return {sign_in_config::identity_provider_origin, sign_in_config::oauth_client_id, std::string(redirect_uri)};
}

void open_browser(const std::string& url) {
#ifdef TALLYSLIP_AUTHENTICATOR_TEST_ENTRY
    std::function<void(const std::string&)> opener;
    {
        auto& m = module_state();
        std::lock_guard lock(m.mutex);
        opener = m.opener;
    }
    if (opener) {
        opener(url);
        return;
    }
#endif
    open_url(url);
}

// The single value of a query parameter; a parameter that is missing or
// given more than once (RFC 6749 forbids repeats) counts as missing.
std::optional<std::string> single_param(const QueryParams& query, const std::string& name) {
    auto [first, last] = query.equal_range(name);
    if (first == last || std::next(first) != last) return std::nullopt;
    return first->second;
}

// A claim of the ID token: absent when missing or null; any other kind of
// value than text is a malformed token.
std::optional<std::string> text_claim(const Value& payload, std::string_view name) {
    const Value* claim = payload.find(name);
    if (!claim || claim->is_null()) return std::nullopt;
    if (!claim->is_text()) throw SignInRejected("the ID token's " + std::string(name) + " claim is not text");
    return claim->as_text();
}

// The return route after the state check: the browser carries the
// provider's answer back to us.
void complete_sign_in(const httplib::Request& req) {
    auto& m = module_state();
    const SignInReturn returned = read_sign_in_return(req.params);
    const std::optional<std::string>& state = returned.state;
    std::shared_ptr<const PendingSignIn> pending;
    {
        // The first return that carries the state takes it, whatever then
        // becomes of the exchange, so a replayed return reaches no
        // provider; a return with another state takes nothing.
        std::lock_guard lock(m.mutex);
        if (state && m.pending && oauth::same_secret(*state, m.pending->state))
            pending = std::exchange(m.pending, nullptr);
    }
    if (!pending) throw SignInRejected("the redirect's state is not that of a sign-in waiting for it");
    const std::optional<std::string>& code = returned.code;
    if (!code || code->empty()) throw SignInRejected("the redirect carries no authorization code");

    const IdTokenClaims claims = id_token_claims(oauth::exchange_code(sign_in_client(), *code, pending->code_verifier));
    const std::optional<std::string>& user_id = claims.user_id;
    const std::optional<std::string>& email = claims.email;

    authenticator_logger().info("User: " + email.value_or("(no e-mail)"));

    std::shared_ptr<const SignInCallback> callback;
    {
        std::lock_guard lock(m.mutex);
        callback = m.callback;
    }
    if (!callback) throw SignInRejected("no sign-in callback is registered");
    (*callback)(user_id, email);
}

void serve_return(const httplib::Request& req, httplib::Response& res) {
    try {
        complete_sign_in(req);
        res.set_redirect("/success", 302);
    } catch (...) {
        // Only parse_jwt reports on its own; the rest shows as the 500.
        res.status = 500;
        res.body.clear();
    }
}

void serve_success(const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(success_page_body), "text/html; charset=utf-8");
}

// What a sign-in call found of the callback listener.
struct ListenerClaim {
    // Bound by this call, which is to serve it; none when an earlier
    // sign-in's listener serves this one.
    std::unique_ptr<CallbackListener> to_serve;
    bool port_taken = false;
};

// Binds the callback listener unless a sign-in call already serves it.
ListenerClaim claim_listener() {
    auto& m = module_state();
    {
        std::lock_guard lock(m.mutex);
        if (m.listener_active) return {};
        m.listener_active = true;
    }
    auto listener = std::make_unique<CallbackListener>();
    listener->routes().Get("/shop/return", serve_return);
    listener->routes().Get("/success", serve_success);
    if (!listener->bind(listen_port)) {
        std::lock_guard lock(m.mutex);
        m.listener_active = false;
        m.listener_ended.notify_all();
        return {.to_serve = nullptr, .port_taken = true};
    }
    std::lock_guard lock(m.mutex);
    m.listener = listener.get();
    return {.to_serve = std::move(listener)};
}

// Serves on this thread until the process ends.
void serve_listener(std::unique_ptr<CallbackListener> listener) {
    listener->serve();
    auto& m = module_state();
    {
        // Forget the pointer before the listener goes away.
        std::lock_guard lock(m.mutex);
        m.listener = nullptr;
    }
    listener.reset();
    std::lock_guard lock(m.mutex);
    m.listener_active = false;
    m.listener_ended.notify_all();
}

[[noreturn]] void throw_jwt_error(const std::string& reason) { throw std::invalid_argument(reason); }

Value decode_segment(std::string_view segment, const char* name) {
    std::string bytes;
    try {
        // Padding is appended as the token's producer left it off; the
        // decoder ignores what the segment does not need.
        bytes = oauth::base64url_decode(std::string(segment) + "==");
    } catch (const std::invalid_argument& e) {
        throw_jwt_error(std::string("the ") + name + " is not valid base64url: " + e.what());
    }
    try {
        return parse_json(bytes);
    } catch (const JsonParseError& e) {
        throw_jwt_error(std::string("the ") + name + " is not valid JSON (line " + std::to_string(e.line()) +
                        ", column " + std::to_string(e.column()) + ")");
    } catch (const Utf8Error& e) {
        throw_jwt_error(std::string("the ") + name + " is not valid UTF-8 (byte " + std::to_string(e.offset()) + ")");
    }
}

}  // namespace

std::string client_id() { return sign_in_client().client_id; }
std::string authorize_url() { return sign_in_client().provider_origin + "/oauth2/authorize"; }
std::string token_url() { return sign_in_client().provider_origin + "/oauth2/token"; }

void oauth_login(SignInCallback callback) {
    if (!callback) throw std::invalid_argument("callback function is required");
    auto& m = module_state();
    {
        std::lock_guard lock(m.mutex);
        m.callback = std::make_shared<const SignInCallback>(std::move(callback));
    }
    authenticator_logger().info("begin oauth_login");
    oauth::AuthorizationRequest request = oauth::make_authorization_request(sign_in_client());
    {
        std::lock_guard lock(m.mutex);
        m.pending = std::make_shared<const PendingSignIn>(PendingSignIn{request.state, request.code_verifier});
    }
    // The port is bound (and queues connections) before the browser opens,
    // so a browser that comes straight back, as it does when the operator
    // is still signed in at the provider, never finds it closed.
    // A port that another program holds is found before the browser opens:
    // the browser would come back to whoever listens there.
    ListenerClaim listener = claim_listener();
    if (listener.port_taken)
        throw SignInListenerUnavailable("the sign-in listener cannot start: 127.0.0.1:" + std::to_string(listen_port) +
                                        " is in use, perhaps by another TallySlip window");
    open_browser(request.url);
    if (listener.to_serve) serve_listener(std::move(listener.to_serve));
}

SignInReturn read_sign_in_return(const QueryParams& query) {
    return {single_param(query, "state"), single_param(query, "code")};
}

IdTokenClaims id_token_claims(const Value& token_response) {
    const Value* id_token = token_response.find("id_token");
    JwtParts parts = parse_jwt(id_token ? std::optional<Value>(*id_token) : std::nullopt);
    if (!parts.payload) throw SignInRejected("the ID token could not be decoded");
    if (!parts.payload->is_object()) throw SignInRejected("the ID token's payload is not a JSON object");
    IdTokenClaims claims;
    claims.user_id = text_claim(*parts.payload, "sub");
    claims.email = text_claim(*parts.payload, "email");
    return claims;
}

JwtParts parse_jwt(const std::optional<Value>& token) {
    try {
        if (!token) throw_jwt_error("the token is absent");
        if (!token->is_text()) throw_jwt_error(std::string("the token is ") + describe_type(*token) + ", not text");
        const std::string& text = token->as_text();
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        while (true) {
            auto dot = text.find('.', start);
            parts.emplace_back(std::string_view(text).substr(start, dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        if (parts.size() != 3) throw_jwt_error("the token has " + std::to_string(parts.size()) + " segments, not 3");
        JwtParts out;
        out.header = decode_segment(parts[0], "header");
        out.payload = decode_segment(parts[1], "payload");
        out.signature = std::string(parts[2]);
        return out;
    } catch (const std::exception& e) {
        authenticator_logger().error(std::string("Failed to parse JWT: ") + e.what(), std::current_exception());
        return {};
    }
}

#ifdef TALLYSLIP_AUTHENTICATOR_TEST_ENTRY
namespace authenticator_test {

void use_provider(const std::string& provider_origin, const std::string& client_id) {
    if (!oauth::is_https_origin(provider_origin))
        throw std::invalid_argument("not an https origin: " + provider_origin);
    if (!oauth::is_client_id(client_id)) throw std::invalid_argument("not a client id: " + client_id);
    auto& m = module_state();
    std::lock_guard lock(m.mutex);
    m.client_override = oauth::Client{provider_origin, client_id, std::string(redirect_uri)};
}

void set_browser_opener(std::function<void(const std::string& url)> opener) {
    auto& m = module_state();
    std::lock_guard lock(m.mutex);
    m.opener = std::move(opener);
}

bool listener_running() {
    auto& m = module_state();
    std::lock_guard lock(m.mutex);
    return m.listener_active;
}

void reset() {
    auto& m = module_state();
    std::unique_lock lock(m.mutex);
    while (m.listener_active) {
        // stop() does nothing until the listener has begun serving, so it
        // is asked again until the serving call has returned.
        if (m.listener) m.listener->stop();
        m.listener_ended.wait_for(lock, std::chrono::milliseconds(10));
    }
    m.callback.reset();
    m.pending.reset();
    m.client_override.reset();
    m.opener = nullptr;
}

}  // namespace authenticator_test
#endif

}  // namespace tallyslip
