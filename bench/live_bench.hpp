#pragma once

// What the live-order benchmarks share: a process that contacts nothing but
// loopback and draws offscreen, a relay certificate from a CA made for the
// run, and a desktop program signed in without a browser whose Settings
// point at the relay and the printer.

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui/program/gui_program.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/live/signed_in_identity.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"

namespace tallyslip::bench {

// The offscreen platform says this for every preview; it says nothing here.
inline void quiet_platform(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QStringLiteral("propagateSizeHints"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// First thing in main: loopback only, offscreen unless the caller's
// environment asks for another platform, and the platform kept quiet.
inline void prepare_live_bench_process() {
    ::setenv("TALLYSLIP_LOOPBACK_ONLY", "1", 1);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(quiet_platform);
}

// A CA made for the run, its certificate in ca_file, and the relay's
// certificate issued by it.
struct BenchRelayCa {
    tallyslip::testing::TempDir folder{"bench-tls"};
    tallyslip::testing::TestCa ca{"TallySlip benchmark CA"};
    std::filesystem::path ca_file = folder.path() / "ca.pem";
    tallyslip::testing::IssuedCert relay_id = (ca.write_cert(ca_file), ca.issue(folder.path(), "relay"));
};

// Writes the Settings (the printer at `printer_address`, the relay), starts
// the desktop side and signs in a benchmark user: no browser, no sign-in
// listener.
inline void start_signed_in_desktop(const tallyslip::testing::IsolatedEnv& env, const std::string& printer_address,
                                    const tallyslip::testing::TestRelay& relay, const BenchRelayCa& tls) {
    std::ofstream(env.settings_file()) << "[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = "
                                       << printer_address << "\n\n[general]\n\n[websocket]\nurl = " << relay.url()
                                       << "\n";
    tallyslip::gui::start_desktop();
    tallyslip::gui::testing_hooks::set_root_ca_path(tls.ca_file.string());
    tallyslip::gui::testing_hooks::set_sign_in([](tallyslip::gui::SignInResult) {});
    tallyslip::gui::set_signed_in_identity("bench-user", "bench@shop.example");
}

}  // namespace tallyslip::bench
