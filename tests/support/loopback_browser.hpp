#pragma once

// A stand-in for a web browser in the sign-in tests: GETs a URL and follows
// its redirects, over http or https (verified against OpenSSL's default
// paths, so SSL_CERT_FILE decides whom it trusts). It goes to 127.0.0.1 and
// nowhere else: a redirect to any other host ends the walk.

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallyslip::testing {

struct BrowserHop {
    std::string url;
    int status = -1;       // -1: no answer (the error says why)
    std::string location;  // of a redirect
    std::string content_type;
    std::string body;
    std::string error;
};

struct SplitUrl {
    std::string scheme_host_port;  // "https://127.0.0.1:8443"
    std::string host;
    std::string path_and_query;  // "/oauth2/authorize?..."
};

inline std::optional<SplitUrl> split_url(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        std::string s(scheme);
        if (url.rfind(s, 0) != 0) continue;
        auto slash = url.find('/', s.size());
        std::string authority = url.substr(s.size(), slash == std::string::npos ? std::string::npos : slash - s.size());
        SplitUrl out;
        out.scheme_host_port = s + authority;
        out.host = authority.substr(0, authority.find(':'));
        out.path_and_query = slash == std::string::npos ? "/" : url.substr(slash);
        return out;
    }
    return std::nullopt;
}

// One GET, no redirect followed.
inline BrowserHop browser_get(const std::string& url) {
    BrowserHop hop;
    hop.url = url;
    auto parts = split_url(url);
    if (!parts) {
        hop.error = "not an http(s) URL";
        return hop;
    }
    if (parts->host != "127.0.0.1") {
        hop.error = "refusing to leave 127.0.0.1";
        return hop;
    }
    httplib::Client client(parts->scheme_host_port);
    client.enable_server_certificate_verification(true);
    client.set_follow_location(false);
    client.set_connection_timeout(10);
    client.set_read_timeout(60);
    auto res = client.Get(parts->path_and_query);
    if (!res) {
        hop.error = httplib::to_string(res.error());
        return hop;
    }
    hop.status = res->status;
    hop.location = res->get_header_value("Location");
    hop.content_type = res->get_header_value("Content-Type");
    hop.body = res->body;
    return hop;
}

// Follows redirects from `url`, at most `max_hops` requests. `rewrite`, when
// given, may change each redirect target before it is followed (to play a
// browser that comes back with other parameters).
inline std::vector<BrowserHop> browse(const std::string& url,
                                      const std::function<std::string(const std::string&)>& rewrite = {},
                                      int max_hops = 5) {
    std::vector<BrowserHop> hops;
    std::string next = url;
    while (static_cast<int>(hops.size()) < max_hops) {
        hops.push_back(browser_get(next));
        const BrowserHop& hop = hops.back();
        if (hop.status < 300 || hop.status >= 400 || hop.location.empty()) break;
        std::string target = hop.location;
        if (target.rfind("/", 0) == 0) target = split_url(next)->scheme_host_port + target;
        next = rewrite ? rewrite(target) : target;
    }
    return hops;
}

}  // namespace tallyslip::testing
