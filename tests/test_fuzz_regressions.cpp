// Every input under data/fuzz-regressions/<target>/ once made a fuzzer find
// a fault. Each goes again through the check that fuzzer runs: the parsing
// entry point, what must hold afterwards, and (in the sanitizer build) the
// memory and undefined-behaviour checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.hpp"
#include "support/test_env.hpp"

namespace tallyslip {
namespace {

namespace fs = std::filesystem;

using Check = void (*)(std::span<const std::uint8_t>);

std::vector<fs::path> inputs_of(const std::string& target) {
    fs::path dir = fs::path(TALLYSLIP_TEST_DATA_DIR) / "fuzz-regressions" / target;
    std::vector<fs::path> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const std::string& target, Check check) {
    testing::IsolatedEnv env;
    const auto files = inputs_of(target);
    // A fuzzer that has never found anything has no folder.
    if (files.empty()) GTEST_SKIP() << "no inputs under fuzz-regressions/" << target;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            check(bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(FuzzRegressions, OrderFiles) { replay("order_file", fuzz::check_order_file); }
TEST(FuzzRegressions, SettingsFiles) { replay("settings", fuzz::check_settings_text); }
TEST(FuzzRegressions, EscposStreams) { replay("escpos", fuzz::check_escpos_stream); }
TEST(FuzzRegressions, RelayMessages) { replay("relay_message", fuzz::check_relay_message); }
TEST(FuzzRegressions, TokenResponses) { replay("token_response", fuzz::check_token_response); }
TEST(FuzzRegressions, CallbackQueries) { replay("callback_query", fuzz::check_callback_query); }

}  // namespace
}  // namespace tallyslip
