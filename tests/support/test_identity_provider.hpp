#pragma once

// A local OpenID Connect identity provider for the sign-in tests: HTTPS on
// 127.0.0.1 (an ephemeral port) with a certificate from a test CA, the
// authorization endpoint "/oauth2/authorize" and the token endpoint
// "/oauth2/token", as a real provider behaves for a public client with PKCE:
// it checks client_id and redirect_uri, issues single-use codes bound to the
// code challenge, and answers the token request only for the matching
// verifier. It records every request so tests can look at exactly what was
// sent. Its answers can be replaced to play a misbehaving provider.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallyslip::testing {

// base64url without padding, made with OpenSSL's own base64 (so the tests do
// not check the module's coder against itself).
inline std::string b64url(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

inline std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return b64url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A compact JWT from header and payload JSON texts and a signature segment.
inline std::string make_jwt(const std::string& header_json, const std::string& payload_json,
                            const std::string& signature = "c2lnbmF0dXJl") {
    return b64url(header_json) + "." + b64url(payload_json) + "." + signature;
}

inline std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct SeenRequest {
    std::string path;
    std::string query;                               // raw query text, GET only
    std::multimap<std::string, std::string> params;  // query or form fields
    std::string content_type;
    std::string body;
    bool has_authorization_header = false;
};

struct ProviderAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location{};  // a Location header, for a redirect
};

class TestIdentityProvider {
public:
    inline static const std::string default_id_token =
        make_jwt(R"({"alg":"RS256","typ":"JWT","kid":"test"})",
                 R"({"iss":"https://127.0.0.1","sub":"user-7f3a","aud":"tallyslip","email":"operator@shop.test"})");

    TestIdentityProvider(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
                         std::string client_id, std::string redirect_uri)
        : server_(cert_file.c_str(), key_file.c_str()),
          client_id_(std::move(client_id)),
          redirect_uri_(std::move(redirect_uri)) {
        if (!server_.is_valid()) throw std::runtime_error("test provider: certificate or key not usable");
        server_.Get("/oauth2/authorize",
                    [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
        server_.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
        // Every request, whatever its path or method, after it is answered.
        server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard lock(mutex_);
            requests_.push_back(seen(req));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test provider: cannot bind 127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that has begun serving.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestIdentityProvider() {
        release_token_answers();
        server_.stop();
        thread_.join();
    }
    TestIdentityProvider(const TestIdentityProvider&) = delete;
    TestIdentityProvider& operator=(const TestIdentityProvider&) = delete;

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // The id_token of the answers to good token requests; nullopt leaves
    // it out of the answer.
    void set_id_token(std::optional<std::string> token) {
        std::lock_guard lock(mutex_);
        id_token_ = std::move(token);
    }
    // Every later token request gets this answer, whatever it carries.
    void set_token_answer(ProviderAnswer answer) {
        std::lock_guard lock(mutex_);
        token_answer_ = std::move(answer);
    }

    // Token requests are recorded, then wait for release_token_answers()
    // before they are answered.
    void hold_token_answers() {
        std::lock_guard lock(mutex_);
        gate_ = std::make_shared<std::promise<void>>();
        gate_open_ = gate_->get_future().share();
    }
    void release_token_answers() {
        std::lock_guard lock(mutex_);
        if (gate_) gate_->set_value();
        gate_.reset();
    }

    std::vector<SeenRequest> authorizations() const {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }
    std::vector<SeenRequest> token_requests() const {
        std::lock_guard lock(mutex_);
        return token_requests_;
    }
    // All requests answered so far, to any path.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Every code, access token and ID token this provider handed out.
    std::vector<std::string> secrets_issued() const {
        std::lock_guard lock(mutex_);
        return secrets_;
    }

private:
    struct CodeGrant {
        std::string challenge;
        bool used = false;
    };

    static SeenRequest seen(const httplib::Request& req) {
        SeenRequest s;
        s.path = req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) s.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) s.params.emplace(k, v);
        s.content_type = req.get_header_value("Content-Type");
        s.body = req.body;
        s.has_authorization_header = req.has_header("Authorization");
        return s;
    }

    static std::string one(const httplib::Request& req, const std::string& name) {
        return req.get_param_value_count(name) == 1 ? req.get_param_value(name) : std::string();
    }

    void authorize(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        authorizations_.push_back(seen(req));
        const std::string state = one(req, "state");
        const std::string challenge = one(req, "code_challenge");
        if (one(req, "response_type") != "code" || one(req, "client_id") != client_id_ ||
            one(req, "redirect_uri") != redirect_uri_ || one(req, "code_challenge_method") != "S256" ||
            challenge.empty() || state.empty()) {
            // A real provider shows an error page and never redirects to an
            // unregistered or unchecked address.
            res.status = 400;
            res.set_content("invalid authorization request", "text/plain");
            return;
        }
        std::string code = random_hex(16);
        codes_[code] = CodeGrant{challenge, false};
        secrets_.push_back(code);
        res.set_redirect(redirect_uri_ + "?code=" + code + "&state=" + httplib::detail::encode_query_param(state), 302);
    }

    void token(const httplib::Request& req, httplib::Response& res) {
        std::shared_future<void> gate;
        {
            std::lock_guard lock(mutex_);
            token_requests_.push_back(seen(req));
            if (gate_) gate = gate_open_;
        }
        if (gate.valid()) gate.wait();
        std::lock_guard lock(mutex_);
        if (token_answer_) {
            res.status = token_answer_->status;
            res.set_content(token_answer_->body, token_answer_->content_type);
            if (!token_answer_->location.empty()) res.set_header("Location", token_answer_->location);
            return;
        }
        auto grant = codes_.find(one(req, "code"));
        bool good = one(req, "grant_type") == "authorization_code" && one(req, "client_id") == client_id_ &&
                    one(req, "redirect_uri") == redirect_uri_ && grant != codes_.end() && !grant->second.used &&
                    s256(one(req, "code_verifier")) == grant->second.challenge;
        if (grant != codes_.end()) grant->second.used = true;
        if (!good) {
            res.status = 400;
            res.set_content(R"({"error":"invalid_grant"})", "application/json");
            return;
        }
        std::string access_token = random_hex(24);
        secrets_.push_back(access_token);
        std::string body = R"({"access_token":")" + access_token + R"(","token_type":"Bearer","expires_in":3600)";
        if (id_token_) {
            secrets_.push_back(*id_token_);
            body += R"(,"id_token":")" + *id_token_ + "\"";
        }
        body += "}";
        res.set_content(body, "application/json");
    }

    httplib::SSLServer server_;
    std::string client_id_;
    std::string redirect_uri_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::optional<std::string> id_token_ = default_id_token;
    std::optional<ProviderAnswer> token_answer_;
    std::map<std::string, CodeGrant> codes_;
    std::vector<SeenRequest> authorizations_;
    std::vector<SeenRequest> token_requests_;
    std::vector<SeenRequest> requests_;
    std::vector<std::string> secrets_;
    std::shared_ptr<std::promise<void>> gate_;
    std::shared_future<void> gate_open_;
};

}  // namespace tallyslip::testing
