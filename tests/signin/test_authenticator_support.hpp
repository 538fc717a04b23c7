#pragma once

// The sign-in tests' common ground: a local identity provider with a test
// CA trusted through SSL_CERT_FILE only, the module pointed at it through its
// test entry, the authorization URLs the module opens, the calls of the
// sign-in callback, and the module's log records and standard error.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_browser.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"
#include "support/test_identity_provider.hpp"
#include "signin/authenticator.hpp"
#include "signin/authenticator_test_entry.hpp"
#include "tallyslip/system/log.hpp"

namespace sign_in_test {

namespace fs = std::filesystem;
using tallyslip::testing::BrowserHop;
using tallyslip::testing::ScopedEnv;
using tallyslip::testing::TestIdentityProvider;

// Registered with the test provider; 26 lower-case letters and digits.
inline const std::string test_client_id = "testclient0000000000000042";
inline const std::string listener_origin = "http://127.0.0.1:3001";

// Long enough for a loaded CI machine; only a fault ever waits this long.
inline constexpr auto patience = std::chrono::seconds(60);

// The records of the module's logger at every level it passes (INFO and
// up), as "LEVEL message".
class LogCapture {
public:
    LogCapture() : handler_(std::make_shared<Handler>()) { tallyslip::authenticator_logger().add_handler(handler_); }
    ~LogCapture() { tallyslip::authenticator_logger().remove_handler(handler_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(handler_->mutex);
        return handler_->lines;
    }
    // Messages with the description of an attached failure, for searching.
    std::string all_text() const {
        std::lock_guard lock(handler_->mutex);
        return handler_->text;
    }

private:
    struct Handler : tallyslip::LogHandler {
        void emit(const tallyslip::LogRecord& r) override {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(tallyslip::level_name(r.level)) + " " + r.message);
            text += r.message + "\n";
            if (r.failure) text += tallyslip::describe_failure(r.failure) + "\n";
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
        std::string text;
    };
    std::shared_ptr<Handler> handler_;
};

// Standard error of this process, sent to a file while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

using Call = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Records the calls of a sign-in callback; can fail after recording.
class CallbackLog {
public:
    tallyslip::SignInCallback callback(bool then_fail = false) {
        return [this, then_fail](const std::optional<std::string>& user, const std::optional<std::string>& email) {
            {
                std::lock_guard lock(mutex_);
                calls_.emplace_back(user, email);
            }
            if (then_fail) throw std::runtime_error("the window is gone");
        };
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// What the module hands to the browser opener, in order.
class OpenedUrls {
public:
    void push(const std::string& url) {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        arrived_.notify_all();
    }
    std::string next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, patience, [&] { return !urls_.empty(); }))
            throw std::runtime_error("no URL was opened");
        std::string url = urls_.front();
        urls_.pop_front();
        return url;
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return urls_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> urls_;
};

// The query parameters of a URL, decoded, in order.
inline std::vector<std::pair<std::string, std::string>> query_params(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::istringstream in(url.substr(q + 1));
    std::string field;
    while (std::getline(in, field, '&')) {
        auto eq = field.find('=');
        out.emplace_back(httplib::detail::decode_url(field.substr(0, eq), true),
                         eq == std::string::npos ? "" : httplib::detail::decode_url(field.substr(eq + 1), true));
    }
    return out;
}

inline std::string param(const std::string& url, const std::string& name) {
    for (const auto& [k, v] : query_params(url))
        if (k == name) return v;
    return {};
}

// Connects to ip:port over TCP; the errno of a failed connect, 0 on success.
inline int try_connect(int family, const std::string& ip, int port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Waits until `file` exists (written elsewhere and renamed into place).
inline bool wait_for_file(const fs::path& file, std::chrono::seconds limit = patience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_.write_cert(pki_.path() / "ca.pem");
        fs::create_directories(pki_.path() / "no-certs");
        // Trust the test CA and nothing else, as OpenSSL's default paths.
        scoped_env_.set("SSL_CERT_FILE", (pki_.path() / "ca.pem").string());
        scoped_env_.set("SSL_CERT_DIR", (pki_.path() / "no-certs").string());
        auto issued = ca_.issue(pki_.path(), "provider");
        provider_ = std::make_unique<TestIdentityProvider>(issued.cert_file, issued.key_file, test_client_id,
                                                           std::string(tallyslip::redirect_uri));
        tallyslip::authenticator_test::use_provider(provider_->origin(), test_client_id);
        tallyslip::authenticator_test::set_browser_opener([this](const std::string& url) { opened_.push(url); });
    }

    void TearDown() override {
        tallyslip::authenticator_test::reset();
        for (auto& t : sign_ins_) t.join();
    }

    // Runs oauth_login on a thread of its own, as the desktop program does.
    void start_sign_in(tallyslip::SignInCallback callback) {
        sign_ins_.emplace_back([callback = std::move(callback)] { tallyslip::oauth_login(callback); });
    }

    // The first sign-in of the process: its thread goes on serving the
    // listener. Gives the authorization URL once the listener answers.
    std::string start_first_sign_in(tallyslip::SignInCallback callback) {
        start_sign_in(std::move(callback));
        std::string url = opened_.next();
        wait_for_listener();
        return url;
    }

    static void wait_for_listener() {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (tallyslip::testing::browser_get(listener_origin + "/success").status != 200) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the listener never answered");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Puts `program` first on PATH under the name of the desktop's opener
    // and lets the module use the desktop's opener again.
    void install_opener(const fs::path& program) {
        fs::path bin = pki_.path() / "bin";
        fs::create_directories(bin);
        fs::create_symlink(program, bin / "xdg-open");
        scoped_env_.set("PATH", tallyslip::testing::path_with_first(bin));
        tallyslip::authenticator_test::set_browser_opener(nullptr);
    }

    // A provider on another port with a certificate from `ca` for `names`.
    std::unique_ptr<TestIdentityProvider> other_provider(tallyslip::testing::TestCa& ca, const std::string& stem,
                                                         const std::string& names) {
        auto issued = ca.issue(pki_.path(), stem, names);
        return std::make_unique<TestIdentityProvider>(issued.cert_file, issued.key_file, test_client_id,
                                                      std::string(tallyslip::redirect_uri));
    }

    tallyslip::testing::IsolatedEnv env_;
    tallyslip::testing::TempDir pki_{"pki"};
    tallyslip::testing::TestCa ca_;
    ScopedEnv scoped_env_;
    std::unique_ptr<TestIdentityProvider> provider_;
    OpenedUrls opened_;
    CallbackLog signed_in_;
    LogCapture log_;
    std::vector<std::thread> sign_ins_;
};

}  // namespace sign_in_test
