#include "tallyslip/system/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "tallyslip/system/config.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/system/user_folders.hpp"

namespace tallyslip {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "ERROR";
}

LogLevel level_from_name(std::string_view name) {
    for (LogLevel level : {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Critical})
        if (name == level_name(level)) return level;
    return LogLevel::Error;
}

// ---------------------------------------------------------------------------
// Record layout

namespace {
std::string demangle(const char* mangled) {
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && plain) ? plain : mangled;
    std::free(plain);
    // std::throw_with_nested wraps the thrown type; name the type the code threw.
    const std::string wrapper = "std::_Nested_exception<";
    if (name.starts_with(wrapper) && name.ends_with(">"))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    return name;
}

void describe(const std::exception_ptr& failure, int depth, std::string& out) {
    if (!failure) return;
    std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    if (!out.empty()) out += '\n';
    out += indent;
    if (depth > 0) out += "caused by ";
    std::exception_ptr cause;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        out += demangle(typeid(e).name());
        out += ": ";
        out += e.what();
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) cause = nested->nested_ptr();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        out += type ? demangle(type->name()) : std::string("unknown exception");
    }
    if (cause && depth < 32) describe(cause, depth + 1, out);
}
}  // namespace

std::string describe_failure(const std::exception_ptr& failure) {
    std::string out;
    describe(failure, 0, out);
    return out;
}

std::string format_log_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto seconds = floor<std::chrono::seconds>(when);
    auto millis = duration_cast<milliseconds>(when - seconds).count();
    std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(millis));
    return text;
}

std::string format_log_record(const LogRecord& record, std::chrono::system_clock::time_point when) {
    std::string line = format_log_time(when);
    line += " - ";
    line += record.logger_name;
    line += " - ";
    line += level_name(record.level);
    line += " - ";
    line += record.message;
    if (record.failure) {
        line += '\n';
        line += describe_failure(record.failure);
    }
    return line;
}

// ---------------------------------------------------------------------------
// Handlers

LogFileError::LogFileError(std::string path, std::string reason)
    : std::runtime_error("cannot open the log file " + path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

namespace {
// Why `path` is no log file of ours, in the words of a LogFileError.
std::string refusal(const std::string& path, int open_error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
        if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return "it is not a regular file";
    }
    return std::strerror(open_error);
}
}  // namespace

FileLogHandler::FileLogHandler(std::string path) : path_(std::move(path)) {
    // Records name customers and printers, and the folder may be shared by
    // other users (a TEMP of /tmp). Only a regular file of this user's is
    // written, owner-only: a link planted at its name is not followed, a
    // FIFO neither blocks the start nor passes the records on, and another
    // user's file (one anyone may write, say) is not written into.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) throw LogFileError(path_, refusal(path_, errno));
    // A device (log_file = /dev/null) is taken as it is: only the
    // administrator can make one.
    struct stat st {};
    std::string refused;
    if (::fstat(fd_, &st) != 0) refused = std::strerror(errno);
    else if (S_ISCHR(st.st_mode)) {}
    else if (!S_ISREG(st.st_mode)) refused = "it is not a regular file";
    else if (st.st_uid != ::geteuid()) refused = "it belongs to another user";
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd_, 0600) != 0) refused = std::strerror(errno);
    if (refused.empty() && ::fcntl(fd_, F_SETFL, O_WRONLY | O_APPEND) != 0) refused = std::strerror(errno);
    if (!refused.empty()) {
        ::close(fd_);
        throw LogFileError(path_, refused);
    }
}

FileLogHandler::~FileLogHandler() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLogHandler::emit(const LogRecord& record) {
    auto when = record.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : record.time;
    std::string text = format_log_record(record, when);
    text += '\n';
    std::lock_guard lock(mutex_);
    // One write per record: with O_APPEND the kernel places it whole at the
    // end of the file, whichever other handler or process appends as well.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Logging must never be the reason the program stops.
            std::fprintf(stderr, "tallyslip: cannot write a record of %s to the log file %s: %s\n",
                         record.logger_name.c_str(), path_.c_str(), std::strerror(errno));
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void StderrLogHandler::emit(const LogRecord& record) {
    if (record.level < LogLevel::Warning) return;
    std::string text = record.message;
    if (record.failure) {
        text += '\n';
        text += describe_failure(record.failure);
    }
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(std::string name, LogLevel level) : name_(std::move(name)), level_(level) {}

LogLevel Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

void Logger::set_level(LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

std::size_t Logger::handler_count() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

void Logger::clear_handlers() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

void Logger::log(LogLevel level, std::string_view message, std::exception_ptr failure) {
    std::vector<std::shared_ptr<LogHandler>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (level < level_) return;
        handlers = handlers_;
    }
    LogRecord record{name_, level, std::string(message), std::move(failure), std::chrono::system_clock::now()};
    for (auto& handler : handlers) handler->emit(record);
}

// ---------------------------------------------------------------------------
// Log file and named loggers

std::string get_operatingsystem_temp_path() {
    if (platform_system_name() == "Windows") return "C:\\Windows\\Temp";
    return "/tmp";
}

namespace {
// Without TEMP the log goes to the user's own state folder: the system's
// temporary folder is every user's, and there one user's log would keep the
// next one's program from starting, or be read by them. Windows keeps its
// own temporary folder.
bool default_log_in_state_folder() { return !std::getenv("TEMP") && platform_system_name() != "Windows"; }
}  // namespace

std::string default_log_path() {
    if (default_log_in_state_folder()) return user_state_folder() + "/tallyslip.log";
    const char* temp = std::getenv("TEMP");
    return join_path(temp ? std::string(temp) : get_operatingsystem_temp_path(), "tallyslip.log");
}

namespace {
std::mutex g_rotation_mutex;
// The log files this process has looked at; only the first opening of one
// moves it aside, so a process never does it under its own handlers.
std::set<std::string> g_sized_up_logs;
}  // namespace

std::optional<std::string> move_aside_oversized_log(const std::string& path) {
    std::lock_guard lock(g_rotation_mutex);
    if (!g_sized_up_logs.insert(path).second) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= LOG_FILE_SIZE_LIMIT)
        return std::nullopt;
    const std::string aside = path + ".1";
    // Another process starting at the same moment may have moved it first.
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
    return aside;
}

std::shared_ptr<FileLogHandler> file_log_handler() {
    std::string path;
    if (auto saved = get_config_value("general", "log_file")) {
        path = *saved;
    } else {
        path = default_log_path();
        // The user's state folder is made, owner-only, as a fresh account
        // has none; a TEMP that names a missing folder is an error.
        if (default_log_in_state_folder()) make_private_folders(std::filesystem::path(path).parent_path().string());
        // Any folder name must do, one with a "%" in it too.
        set_config_value("general", "log_file", literal_config_value(path), /*save=*/true);
    }
    const std::optional<std::string> aside = move_aside_oversized_log(path);
    auto handler = std::make_shared<FileLogHandler>(path);
    if (aside) {
        handler->emit(LogRecord{"tallyslip.log", LogLevel::Info,
                                "The log file had grown over 20 MB: its earlier records are now in " + *aside,
                                nullptr, std::chrono::system_clock::now()});
    }
    return handler;
}

namespace {
std::mutex g_loggers_mutex;
std::vector<std::unique_ptr<Logger>> g_named;
// Loggers forgotten by a test reset; kept so that pointers held elsewhere stay valid.
std::vector<std::unique_ptr<Logger>> g_retired;
}  // namespace

std::vector<Logger*>& loggers() {
    static std::vector<Logger*> registry;
    return registry;
}

Logger& get_logger(const std::string& name) {
    std::lock_guard lock(g_loggers_mutex);
    Logger* logger = nullptr;
    for (auto& l : g_named)
        if (l->name() == name) logger = l.get();
    if (!logger) {
        g_named.push_back(std::make_unique<Logger>(name));
        logger = g_named.back().get();
    }
    logger->add_handler(file_log_handler());
    LogLevel level = level_from_name(get_config_value("general", "log_level").value_or(""));
    logger->set_level(level);
    logger->error(name + " Logger is initialized");
    logger->error(std::string("Log level is ") + level_name(level));
    loggers().push_back(logger);
    return *logger;
}

void set_log_level(const std::string& level) {
    std::lock_guard lock(g_loggers_mutex);
    LogLevel selected = level_from_name(level);
    for (Logger* logger : loggers()) {
        logger->set_level(selected);
        logger->error(std::string("Log level is set to ") + level_name(selected));
    }
}

Logger& config_logger() {
    static Logger* logger = [] {
        auto* l = new Logger("tallyslip.config", LogLevel::Error);
        l->add_handler(std::make_shared<StderrLogHandler>());
        return l;
    }();
    return *logger;
}

Logger& authenticator_logger() {
    static Logger* logger = [] {
        auto* l = new Logger("tallyslip.authenticator", LogLevel::Info);
        l->add_handler(std::make_shared<StderrLogHandler>());
        return l;
    }();
    return *logger;
}

namespace test_hooks {
void reset_loggers() {
    {
        std::lock_guard lock(g_rotation_mutex);
        g_sized_up_logs.clear();
    }
    std::lock_guard lock(g_loggers_mutex);
    for (auto& l : g_named) {
        l->clear_handlers();
        g_retired.push_back(std::move(l));
    }
    g_named.clear();
    loggers().clear();
}
}  // namespace test_hooks

std::string failure_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace tallyslip
