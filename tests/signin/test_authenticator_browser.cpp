// Once, end to end with a real browser: headless Chromium, started through
// the module's own opener (a stub named xdg-open on PATH), signs in at the
// local HTTPS provider, comes back to the callback listener and shows the
// success page. It runs in a throwaway HOME whose NSS database trusts the
// test CA, with a fresh profile, and talks to 127.0.0.1 only.

#include <sys/stat.h>

#include "support/process_runner.hpp"
#include "signin/test_authenticator_support.hpp"

using namespace sign_in_test;
using tallyslip::testing::ProcessOptions;
using tallyslip::testing::run_process;

namespace {

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

const Call default_call{"user-7f3a", "operator@shop.test"};

TEST_F(SignInTest, HeadlessChromiumCompletesTheSignIn) {
    auto chromium = find_on_path("chromium");
    auto certutil = find_on_path("certutil");
    ASSERT_TRUE(chromium) << "chromium is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(certutil) << "certutil is not installed (libnss3-tools; scripts/install-deps.sh installs it)";

    // The browser trusts the test CA through the NSS database of its HOME,
    // the throwaway one of this test.
    const fs::path nssdb = env_.home() / ".pki" / "nssdb";
    fs::create_directories(nssdb);
    ProcessOptions nss;
    nss.args = {"-N", "-d", "sql:" + nssdb.string(), "--empty-password"};
    auto made = run_process(*certutil, nss);
    ASSERT_EQ(made.status, 0) << made.err;
    nss.args = {"-A",  "-d", "sql:" + nssdb.string(),          "-n", "tallyslip-test-ca", "-t",
                "C,,", "-i", (pki_.path() / "ca.pem").string()};
    auto added = run_process(*certutil, nss);
    ASSERT_EQ(added.status, 0) << added.err;

    // The opener stub runs the browser on the URL it is given and dumps the
    // page it ends on. Name resolution is switched off, so the browser can
    // reach nothing but the literal address 127.0.0.1 of both servers.
    const fs::path dom = pki_.path() / "dom.html";
    const fs::path stub = pki_.path() / "chromium-opener";
    {
        std::ofstream out(stub);
        out << "#!/bin/sh\n"
               "\""
            << chromium->string()
            << "\" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \\\n"
               "  --disable-background-networking --disable-component-update --disable-sync \\\n"
               "  --no-default-browser-check --no-proxy-server \\\n"
               "  --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' \\\n"
               "  --user-data-dir=\""
            << (pki_.path() / "profile").string()
            << "\" \\\n"
               "  --dump-dom \"$1\" > \""
            << dom.string() << ".part\" 2> \"" << (pki_.path() / "chromium.log").string()
            << "\"\n"
               "mv \""
            << dom.string() << ".part\" \"" << dom.string() << "\"\n";
    }
    ::chmod(stub.c_str(), 0755);
    install_opener(stub);

    start_sign_in(signed_in_.callback());
    ASSERT_TRUE(wait_for_file(dom, std::chrono::seconds(120))) << read_file(pki_.path() / "chromium.log");

    // Chromium exits 0 even when a page fails, so the page and the servers
    // speak for it.
    EXPECT_NE(read_file(dom).find("<body>Login successful! You can close this window."
                                  "<script>window.close();</script></body>"),
              std::string::npos)
        << read_file(dom);
    EXPECT_EQ(provider_->authorizations().size(), 1u);
    EXPECT_EQ(provider_->token_requests().size(), 1u);
    EXPECT_EQ(signed_in_.calls(), std::vector<Call>{default_call});
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO begin oauth_login", "INFO User: operator@shop.test"}));
}

}  // namespace
