#include "tallyslip/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "tallyslip/system/allocator_tuning.hpp"
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/order/order_decoder.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/system/temp_path.hpp"
#include "tallyslip/printer/print.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip {
namespace {

// The start-up values are fixed on first use and stay for the process; the
// mutex only matters for the test reset.
std::mutex g_values_mutex;
std::optional<std::string> g_timestamp;
std::optional<std::string> g_save_to;

std::mutex g_start_mutex;
bool g_started = false;
std::exception_ptr g_start_failure;

std::string timestamp_now() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// The operating system's words for a failure, without the path the caller
// already names.
std::string reason(const std::exception& e) {
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
    if (const auto* format = dynamic_cast<const ConfigFormatError*>(&e))
        return "line " + std::to_string(format->line()) + ": " + format->problem();
    return e.what();
}

void start_logger(const char* name, void (*init)()) {
    try {
        init();
    } catch (const LogFileError& e) {
        throw StartupError(e.what());
    } catch (const std::exception& e) {
        throw StartupError(std::string("cannot start the logger ") + name + ": " + e.what());
    }
}

// The batch save directory is always a fresh one of this process, owner-only:
// receipts carry customers' names and phone numbers, and a folder that
// someone else made in a shared TEMP_PATH could be theirs to read or to swap
// files in. When the name is taken (a run started in the same second, or a
// folder planted there), the next free one of "-2", "-3", ... is used.
void create_batch_save_directory() {
    const std::string& base = temp_path();
    const std::string stamp = current_timestamp();
    if (!base.empty()) {
        std::error_code ignored;  // what fails here fails again below, naming the folder
        std::filesystem::create_directories(base, ignored);
    }
    constexpr int kMaxAttempts = 1000;
    for (int n = 1;; ++n) {
        const std::string candidate = join_path(base, n == 1 ? stamp : stamp + "-" + std::to_string(n));
        {
            std::lock_guard lock(g_values_mutex);
            g_save_to = candidate;
        }
        if (::mkdir(candidate.c_str(), 0700) == 0) return;
        const int err = errno;
        if (err != EEXIST || n == kMaxAttempts) {
            throw StartupError("cannot create the batch save directory " + candidate + ": " +
                               std::generic_category().message(err));
        }
    }
}

void run_start_up() {
    std::string settings_path;
    try {
        settings_path = get_config_file_path_by_platform();
        reload_config();
    } catch (const std::exception& e) {
        if (settings_path.empty()) throw StartupError("cannot load the settings file: " + std::string(e.what()));
        throw StartupError("cannot load the settings file " + settings_path + ": " + reason(e));
    }

    start_logger("tallyslip.print", init_print_logger);
    start_logger("tallyslip.order_decoder", init_order_decoder_logger);
    // Rendering is printing's first step: what the receipt could not show
    // goes to the printing log.
    set_missing_characters_logger(&print_logger());

    remove_abandoned_working_folders();
    create_batch_save_directory();
}
}  // namespace

const std::string& current_timestamp() {
    std::lock_guard lock(g_values_mutex);
    if (!g_timestamp) g_timestamp = timestamp_now();
    return *g_timestamp;
}

const std::string& default_save_to() {
    const std::string& base = temp_path();
    const std::string& stamp = current_timestamp();
    std::lock_guard lock(g_values_mutex);
    if (!g_save_to) g_save_to = join_path(base, stamp);
    return *g_save_to;
}

void start_core() {
    std::lock_guard lock(g_start_mutex);
    if (g_started) {
        if (g_start_failure) std::rethrow_exception(g_start_failure);
        return;
    }
    g_started = true;
    keep_freed_memory_for_reuse();
    // The time of start-up, not of the first use of the batch directory.
    temp_path();
    current_timestamp();
    try {
        run_start_up();
    } catch (...) {
        g_start_failure = std::current_exception();
        throw;
    }
}

namespace test_hooks {
void reset_core_state() {
    {
        std::lock_guard lock(g_start_mutex);
        g_started = false;
        g_start_failure = nullptr;
    }
    {
        std::lock_guard lock(g_values_mutex);
        g_timestamp.reset();
        g_save_to.reset();
    }
    reset_temp_path();
    reset_loggers();
    reset_config();
    remove_working_folder();
}
}  // namespace test_hooks

}  // namespace tallyslip
