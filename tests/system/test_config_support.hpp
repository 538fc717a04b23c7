#pragma once

// Shared by the settings, logging and start-up tests: each test starts from a
// core that has never been started, under its own HOME, TEMP and TEMP_PATH.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/startup.hpp"

namespace settings_test {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The part of each log line after its time stamp ("name - LEVEL - message"),
// after checking that the stamp has the form YYYY-MM-DD HH:MM:SS,mmm.
inline std::vector<std::string> log_records(const std::filesystem::path& log) {
    std::vector<std::string> records;
    for (const std::string& line : lines_of(read_text(log))) {
        static const std::string shape = "dddd-dd-dd dd:dd:dd,ddd - ";
        bool stamped = line.size() >= shape.size();
        for (std::size_t i = 0; stamped && i < shape.size(); ++i)
            stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        records.push_back(stamped ? line.substr(shape.size()) : "UNSTAMPED: " + line);
    }
    return records;
}

class CoreTest : public ::testing::Test {
protected:
    // The variables a test changes are put back as they were, so that one
    // test process can run every case in turn: env puts back HOME, TEMP
    // (which also steers where the standard library makes its own temporary
    // files) and TEMP_PATH, and these the rest.
    CoreTest() {
        for (const char* name : {"APPDATA", "TZ"}) saved_environment_.keep(name);
    }
    void SetUp() override { tallyslip::test_hooks::reset_core_state(); }
    void TearDown() override {
        tallyslip::test_hooks::reset_core_state();
        tallyslip::test_hooks::set_platform_system_name(std::nullopt);
        std::filesystem::current_path(original_cwd_);
    }

    // A Settings file of the test's own, pointing the printer at loopback.
    void write_settings(const std::string& text) { write_text(env.settings_file(), text); }

    tallyslip::testing::ScopedEnv saved_environment_;
    tallyslip::testing::IsolatedEnv env;
    std::filesystem::path original_cwd_ = std::filesystem::current_path();
};

inline const std::string kLoopbackSettings =
    "[printer]\n"
    "vendor_id = 0x1fc9\n"
    "product_id = 0x2016\n"
    "network_ip = 127.0.0.1\n"
    "\n"
    "[general]\n"
    "\n"
    "[websocket]\n"
    "url = wss://127.0.0.1:9/dev\n";

}  // namespace settings_test
