// check_callback_query: the query string of the browser's return, read by
// the callback listener's HTTP server (httplib, as CallbackListener serves
// it) and then by the sign-in.

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.hpp"
#include "signin/authenticator.hpp"
#include "signin/oauth_client.hpp"

namespace tallyslip::fuzz {
namespace {

// One request, from memory instead of a socket; the answer is dropped.
class RequestInMemory : public httplib::Stream {
public:
    explicit RequestInMemory(std::string request) : request_(std::move(request)) {}

    bool is_readable() const override { return read_ < request_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, request_.size() - read_);
        std::memcpy(ptr, request_.data() + read_, n);
        read_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 50000;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = listen_port;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string request_;
    std::size_t read_ = 0;
};

// The server's reading of a request, without its sockets: the route the
// sign-in serves the browser's return on, reading as the sign-in does.
class ReturnReader : public httplib::Server {
public:
    ReturnReader() {
        Get("/shop/return",
            [this](const httplib::Request& req, httplib::Response&) { returned_ = read_sign_in_return(req.params); });
    }

    // What the route read of a return whose query string is `query`;
    // nothing when the server refused the request before the route.
    std::optional<SignInReturn> read(std::string_view query) {
        returned_.reset();
        RequestInMemory request("GET /shop/return?" + std::string(query) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nConnection: close\r\n\r\n");
        bool closed = false;
        process_request(request, true, closed, nullptr);
        return returned_;
    }

private:
    std::optional<SignInReturn> returned_;
};

// The server refuses a request target over 8192 bytes (414); the queries
// checked stay well below, path and all.
constexpr std::size_t kLongestQuery = 6 * 1024;

std::string shown(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "(none)"; }

}  // namespace

void check_callback_query(std::span<const std::uint8_t> bytes) {
    static ReturnReader reader;
    const std::string_view query(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // Any bytes, written into a return with the sign-in's own encoder (as
    // the state goes out in the authorization URL), come back unchanged.
    const std::string written_query = "code=c&state=" + oauth::url_encode(query) + "&error=x&code_challenge=y";
    if (written_query.size() <= kLongestQuery) {
        const std::optional<SignInReturn> written = reader.read(written_query);
        if (!written || written->state != std::string(query) || written->code != "c")
            throw FuzzFinding("a state written with url_encode reads back as " +
                              (written ? shown(written->state) : std::string("a refused request")));
    }

    const std::optional<SignInReturn> returned = reader.read(query);
    if (!returned) return;

    // The values read, written again with the encoder, read the same.
    std::string again;
    if (returned->state) again += "state=" + oauth::url_encode(*returned->state);
    if (returned->code) again += (again.empty() ? "code=" : "&code=") + oauth::url_encode(*returned->code);
    if (again.size() <= kLongestQuery) {
        const std::optional<SignInReturn> reread = reader.read(again);
        if (!reread || reread->state != returned->state || reread->code != returned->code)
            throw FuzzFinding("the state " + shown(returned->state) + " and code " + shown(returned->code) +
                              " read differently once written again");
    }

    // One more state of another value makes two, which is none. (The
    // server reads a key=value given twice byte for byte as one: that
    // repeat is no ambiguity.) It goes in front: what follows a "#" is the
    // fragment, which the server drops.
    const std::string repeated_query =
        "state=" + oauth::url_encode(returned->state.value_or("") + "-") + "&" + std::string(query);
    if (returned->state && repeated_query.size() <= kLongestQuery) {
        const std::optional<SignInReturn> repeated = reader.read(repeated_query);
        if (repeated && repeated->state)
            throw FuzzFinding("a return with its state given twice reads as the state " + shown(repeated->state));
    }
}

}  // namespace tallyslip::fuzz
