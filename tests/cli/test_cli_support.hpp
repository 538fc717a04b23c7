#pragma once

// The built cli run as a process, in a world of its own: HOME, TEMP and
// TEMP_PATH in fresh folders, a Settings file whose printer is on loopback
// (a port that refuses, unless a test names another), and a stub named
// xdg-open first on PATH that records every call.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/refusing_port.hpp"
#include "support/test_env.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"

namespace tallyslip::testing {

namespace fs = std::filesystem;

inline fs::path cli_program() { return TALLYSLIP_CLI_PROGRAM; }
inline fs::path sample_dir() { return fs::path(TALLYSLIP_TEST_DATA_DIR) / "sample"; }
inline fs::path sample_export() { return sample_dir() / "sample.vendora"; }

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string settings_text(const std::string& network_ip, const std::string& vendor_id = "0x1fc9",
                                 const std::string& product_id = "0x2016") {
    return "[printer]\nvendor_id = " + vendor_id + "\nproduct_id = " + product_id + "\nnetwork_ip = " + network_ip +
           "\n\n[general]\n\n[websocket]\nurl = wss://127.0.0.1:9/dev\n";
}

class CliHarness {
public:
    CliHarness() : work_("cli") {
        bin_ = work_.path() / "bin";
        fs::create_directories(bin_);
        opener_log_ = work_.path() / "opener.log";
        // Records each call as one line: the number of arguments, then each
        // argument between angle brackets.
        write_text(bin_ / "xdg-open",
                   "#!/bin/sh\n"
                   "{ printf '%s' \"$#\"; for a in \"$@\"; do printf ' <%s>' \"$a\"; done; echo; } >> \"" +
                       opener_log_.string() +
                       "\"\n"
                       "exit \"${OPENER_EXIT:-0}\"\n");
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        write_settings(settings_text(refusing_.address()));
    }

    const IsolatedEnv& env() const { return env_; }
    const fs::path& work() const { return work_.path(); }
    fs::path log_file() const { return env_.temp() / "tallyslip.log"; }

    void write_settings(const std::string& text) { write_text(env_.settings_file(), text); }

    // Runs cli with the harness's environment plus `env` (nullopt unsets).
    ProcessResult run(std::vector<std::string> args, ProcessOptions opts = {}) {
        opts.args = std::move(args);
        opts.env.insert(opts.env.begin(), {"PATH", path_with_first(bin_)});
        return run_process(cli_program(), opts);
    }

    // One line per call of the opener, as the stub wrote it.
    std::vector<std::string> opener_calls() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(opener_log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The batch save directories under TEMP_PATH: 14-digit names.
    std::vector<fs::path> save_dirs() const {
        std::vector<fs::path> dirs;
        for (auto& e : fs::directory_iterator(env_.temp_path())) {
            if (e.is_directory() && std::regex_match(e.path().filename().string(), std::regex("[0-9]{14}")))
                dirs.push_back(e.path());
        }
        return dirs;
    }

private:
    IsolatedEnv env_;
    TempDir work_;
    RefusingPort refusing_;
    fs::path bin_, opener_log_;
};

// Names of the PNG files directly in `dir`, sorted by number.
inline std::vector<std::string> png_names(const fs::path& dir) {
    std::vector<std::pair<long, std::string>> found;
    if (!fs::is_directory(dir)) return {};
    for (auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (e.path().extension() == ".png") found.emplace_back(std::atol(name.c_str()), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(f.second);
    return names;
}

inline std::vector<std::string> numbered_pngs(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= count; ++k) names.push_back(std::to_string(k) + ".png");
    return names;
}

// The receipt that the order at `place` (from 1) of `export_file` gives as
// receipt number `k`, rendered in this process by the same library calls.
inline RgbImage reference_receipt(const fs::path& export_file, std::size_t place, std::size_t k,
                                  const fs::path& scratch) {
    Value orders = load_order_file(export_file.string());
    fs::create_directories(scratch);
    std::string path = (scratch / ("ref-" + std::to_string(place) + "-" + std::to_string(k) + ".png")).string();
    return read_png(
        create_full_image(order_to_blocks(orders.as_array().at(place - 1), static_cast<long long>(k)), path));
}

inline bool same_image(const RgbImage& a, const RgbImage& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

inline std::size_t count_occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace tallyslip::testing
