// A stand-in for the desktop's web browser. The sign-in tests put it on PATH
// under the opener's name (xdg-open), so the module starts it exactly as it
// starts the real opener. It records the arguments it was given, follows the
// authorization redirect to the callback listener and on to the success
// page (127.0.0.1 only), and writes what it saw to the file named by
// STAND_IN_BROWSER_LOG:
//   args <count> <argument 1>
//   <status> <url>          one line per request
//   (blank line)
//   <body of the last page>
// The file appears whole, once the walk has ended.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/loopback_browser.hpp"

int main(int argc, char** argv) {
    const char* log = std::getenv("STAND_IN_BROWSER_LOG");
    if (!log) return 2;
    std::string text = "args " + std::to_string(argc - 1) + " " + (argc > 1 ? argv[1] : "") + "\n";
    if (argc == 2) {
        auto hops = tallyslip::testing::browse(argv[1]);
        for (const auto& hop : hops)
            text +=
                std::to_string(hop.status) + " " + hop.url + (hop.error.empty() ? "" : " (" + hop.error + ")") + "\n";
        text += "\n" + (hops.empty() ? std::string() : hops.back().body);
    }
    const std::string part = std::string(log) + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
    }
    return std::rename(part.c_str(), log) == 0 ? 0 : 1;
}
