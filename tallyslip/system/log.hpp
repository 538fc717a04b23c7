#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallyslip {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", ...
const char* level_name(LogLevel level);
// The level named exactly (upper case) by `name`; ERROR for anything else.
LogLevel level_from_name(std::string_view name);

// One record as handed to a handler; `failure` is set when the caller
// attached an exception to the record.
struct LogRecord {
    std::string logger_name;
    LogLevel level;
    std::string message;
    std::exception_ptr failure;
    // When the record was made; handlers use the present time when unset.
    std::chrono::system_clock::time_point time{};
};

// Receives the records of the loggers it is attached to. Implementations
// serialise their own writes.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void emit(const LogRecord& record) = 0;
};

// The log file cannot be opened for appending.
class LogFileError : public std::runtime_error {
public:
    LogFileError(std::string path, std::string reason);
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};

// Appends records to a file in the form
// "YYYY-MM-DD HH:MM:SS,mmm - name - LEVEL - message", the description of an
// attached failure on the lines after it. The file is opened (and created)
// when the handler is made; each record goes out in one write, so handlers
// on the same file, in this process or another, never split each other's
// lines. A record that cannot be written is reported on standard error.
//
// The file stays within the size bound while the program runs: the first
// handler, of any process, to find it larger moves it aside to `path`.1
// (the older ones to .2 and .3, the oldest dropping out) and says so in the
// new file; every handler then goes on at the name, as it does when the file
// was moved or removed by someone else.
class FileLogHandler : public LogHandler {
public:
    explicit FileLogHandler(std::string path);  // throws LogFileError
    ~FileLogHandler() override;
    FileLogHandler(const FileLogHandler&) = delete;
    FileLogHandler& operator=(const FileLogHandler&) = delete;

    void emit(const LogRecord& record) override;
    const std::string& path() const { return path_; }

private:
    // With mutex_ held (or before the handler is shared).
    void write_whole(const std::string& text, const std::string& logger_name);
    void keep_within_limit();

    std::string path_;
    int fd_;
    std::mutex mutex_;
};

// Writes records of WARNING and above to standard error as the bare message
// (and the failure's description); drops the rest.
class StderrLogHandler : public LogHandler {
public:
    void emit(const LogRecord& record) override;

private:
    std::mutex mutex_;
};

class Logger {
public:
    explicit Logger(std::string name, LogLevel level = LogLevel::Error);

    const std::string& name() const { return name_; }
    LogLevel level() const;
    void set_level(LogLevel level);
    void add_handler(std::shared_ptr<LogHandler> handler);
    void remove_handler(const std::shared_ptr<LogHandler>& handler);
    std::size_t handler_count() const;
    void clear_handlers();

    void log(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr);
    void debug(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::Debug, message, failure);
    }
    void info(std::string_view message, std::exception_ptr failure = nullptr) { log(LogLevel::Info, message, failure); }
    void warning(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::Warning, message, failure);
    }
    void error(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::Error, message, failure);
    }
    void critical(std::string_view message, std::exception_ptr failure = nullptr) {
        log(LogLevel::Critical, message, failure);
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    LogLevel level_;
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// "YYYY-MM-DD HH:MM:SS,mmm" in local time.
std::string format_log_time(std::chrono::system_clock::time_point when);
// The record as a file handler writes it, without the final line feed.
std::string format_log_record(const LogRecord& record, std::chrono::system_clock::time_point when);
// The failure's type and message, then each nested cause on an indented
// line of its own; no final line feed.
std::string describe_failure(const std::exception_ptr& failure);
// Only the failure's message ("unknown failure" for a non-standard one), for
// one-line reports.
std::string failure_message(const std::exception_ptr& failure);

// The system's temporary directory: "C:\Windows\Temp" on Windows, "/tmp"
// everywhere else.
std::string get_operatingsystem_temp_path();
// "tallyslip.log" in TEMP (an empty TEMP gives the bare name); when TEMP is
// not set, in the user's own state folder (user_state_folder), or on
// Windows in the system's temporary directory.
std::string default_log_path();
// The log file's size bound, and how many earlier files are kept beside it
// (`path`.1 ... `path`.3): a shop's machine that runs for months, or a flood
// of messages, never has more than 80 MB of log.
inline constexpr long long LOG_FILE_SIZE_LIMIT = 20LL * 1024 * 1024;
inline constexpr int LOG_FILES_KEPT_ASIDE = 3;

// A line of the log never carries more than this of what an outsider sent
// (a relay message, say): bounded_log_text cuts it.
inline constexpr std::size_t LOG_TEXT_LIMIT = 4096;
// `text` whole when it has at most `most` bytes; else its first bytes up to
// `most` (not splitting a UTF-8 character) and " ... (<size> bytes in all)".
std::string bounded_log_text(std::string_view text, std::size_t most = LOG_TEXT_LIMIT);

// A new handler on the log file named by the settings. When the settings
// name none, the default path is decided and saved into them first.
std::shared_ptr<FileLogHandler> file_log_handler();

// Gives the process-wide logger of that name after adding one more file
// handler to it, setting its level from the settings, writing its two
// start-up records and appending it to the registry.
Logger& get_logger(const std::string& name);

// Every logger handed out by get_logger, in call order (a name asked for
// twice stands twice).
std::vector<Logger*>& loggers();

// Sets the named level (ERROR for an unknown name) on every registered logger.
void set_log_level(const std::string& level);

// The settings module's own logger: held at ERROR, outside the registry,
// writing to standard error only.
Logger& config_logger();
// The sign-in module's own logger: held at INFO, outside the registry; its
// records of WARNING and above go to standard error.
Logger& authenticator_logger();

namespace test_hooks {
// Empties the registry and forgets every named logger (their file handlers
// are detached; loggers already handed out stay valid but write nowhere).
void reset_loggers();
// The size bound of log files in place of LOG_FILE_SIZE_LIMIT; nullopt puts
// it back.
void set_log_file_size_limit(std::optional<long long> bytes);
}  // namespace test_hooks

}  // namespace tallyslip
