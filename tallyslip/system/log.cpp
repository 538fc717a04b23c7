#include "tallyslip/system/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <fcntl.h>
#include <filesystem>
#include <atomic>
#include <sys/file.h>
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

// Records name customers and printers, and the folder may be shared by other
// users (a TEMP of /tmp). Only a regular file of this user's is written,
// owner-only: a link planted at its name is not followed, a FIFO neither
// blocks the start nor passes the records on, and another user's file (one
// anyone may write, say) is not written into. A device (log_file =
// /dev/null) is taken as it is: only the administrator can make one.
int open_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) throw LogFileError(path, refusal(path, errno));
    struct stat st {};
    std::string refused;
    if (::fstat(fd, &st) != 0) refused = std::strerror(errno);
    else if (S_ISCHR(st.st_mode)) {
    } else if (!S_ISREG(st.st_mode)) refused = "it is not a regular file";
    else if (st.st_uid != ::geteuid()) refused = "it belongs to another user";
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) refused = std::strerror(errno);
    if (refused.empty() && ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0) refused = std::strerror(errno);
    if (!refused.empty()) {
        ::close(fd);
        throw LogFileError(path, refused);
    }
    return fd;
}

std::atomic<long long> g_size_limit{LOG_FILE_SIZE_LIMIT};

std::string size_text(long long bytes) {
    return bytes >= 1024 * 1024 ? std::to_string(bytes / (1024 * 1024)) + " MB" : std::to_string(bytes / 1024) + " KB";
}

std::string aside_name(const std::string& path, int k) { return path + "." + std::to_string(k); }

// `path` becomes `path`.1, each older file one place further; the oldest goes.
void shift_aside(const std::string& path) {
    for (int k = LOG_FILES_KEPT_ASIDE - 1; k >= 1; --k)
        (void)::rename(aside_name(path, k).c_str(), aside_name(path, k + 1).c_str());
    (void)::rename(path.c_str(), aside_name(path, 1).c_str());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

FileLogHandler::FileLogHandler(std::string path) : path_(std::move(path)), fd_(open_log_file(path_)) {
    keep_within_limit();
}

FileLogHandler::~FileLogHandler() {
    if (fd_ >= 0) ::close(fd_);
}

void FileLogHandler::emit(const LogRecord& record) {
    auto when = record.time == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : record.time;
    std::string text = format_log_record(record, when);
    text += '\n';
    std::lock_guard lock(mutex_);
    write_whole(text, record.logger_name);
    keep_within_limit();
}

void FileLogHandler::write_whole(const std::string& text, const std::string& logger_name) {
    // One write per record: with O_APPEND the kernel places it whole at the
    // end of the file, whichever other handler or process appends as well.
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Logging must never be the reason the program stops.
            std::fprintf(stderr, "tallyslip: cannot write a record of %s to the log file %s: %s\n", logger_name.c_str(),
                         path_.c_str(), std::strerror(errno));
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void FileLogHandler::keep_within_limit() {
    struct stat mine {
    }, named{};
    if (::fstat(fd_, &mine) != 0 || !S_ISREG(mine.st_mode)) return;
    const bool at_the_name = ::stat(path_.c_str(), &named) == 0 && same_file(mine, named);
    if (at_the_name && mine.st_size <= g_size_limit.load()) return;
    bool moved_aside = false;
    if (at_the_name) {
        // The lock on the full file lets one handler of all processes move it
        // aside; the others find it moved when they get the lock.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (::stat(path_.c_str(), &named) == 0 && same_file(mine, named)) {
            shift_aside(path_);
            moved_aside = true;
        }
        ::flock(fd_, LOCK_UN);
    }
    int fresh = -1;
    try {
        fresh = open_log_file(path_);
    } catch (const LogFileError& e) {
        std::fprintf(stderr, "tallyslip: %s; the records go on into the earlier file\n", e.what());
        return;
    }
    ::close(fd_);
    fd_ = fresh;
    if (moved_aside) {
        const LogRecord note{"tallyslip.log", LogLevel::Info,
                             "The log file had grown over " + size_text(g_size_limit.load()) +
                                 ": its earlier records are now in " + aside_name(path_, 1),
                             nullptr, std::chrono::system_clock::now()};
        write_whole(format_log_record(note, note.time) + "\n", note.logger_name);
    }
}

std::string bounded_log_text(std::string_view text, std::size_t most) {
    if (text.size() <= most) return std::string(text);
    std::size_t cut = most;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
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
    return std::make_shared<FileLogHandler>(path);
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
    std::lock_guard lock(g_loggers_mutex);
    for (auto& l : g_named) {
        l->clear_handlers();
        g_retired.push_back(std::move(l));
    }
    g_named.clear();
    loggers().clear();
}
void set_log_file_size_limit(std::optional<long long> bytes) { g_size_limit = bytes.value_or(LOG_FILE_SIZE_LIMIT); }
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
