#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tallyslip {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", ...
const char* level_name(LogLevel level);

// One record as handed to a handler; `failure` is set when the caller
// attached an exception to the record.
struct LogRecord {
    std::string logger_name;
    LogLevel level;
    std::string message;
    std::exception_ptr failure;
};

// Receives the records of the loggers it is attached to. Implementations
// serialise their own writes.
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void emit(const LogRecord& record) = 0;
};

class Logger {
public:
    explicit Logger(std::string name, LogLevel level = LogLevel::Error);

    const std::string& name() const { return name_; }
    LogLevel level() const;
    void set_level(LogLevel level);
    void add_handler(std::shared_ptr<LogHandler> handler);
    void remove_handler(const std::shared_ptr<LogHandler>& handler);

    void log(LogLevel level, std::string_view message, std::exception_ptr failure = nullptr);
    void debug(std::string_view message, std::exception_ptr failure = nullptr) { log(LogLevel::Debug, message, failure); }
    void info(std::string_view message, std::exception_ptr failure = nullptr) { log(LogLevel::Info, message, failure); }
    void warning(std::string_view message, std::exception_ptr failure = nullptr) { log(LogLevel::Warning, message, failure); }
    void error(std::string_view message, std::exception_ptr failure = nullptr) { log(LogLevel::Error, message, failure); }
    void critical(std::string_view message, std::exception_ptr failure = nullptr) { log(LogLevel::Critical, message, failure); }

private:
    std::string name_;
    mutable std::mutex mutex_;
    LogLevel level_;
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// Gives the process-wide logger of that name after adding one more file
// handler to it, setting its level from the settings, writing its two
// start-up records and appending it to the registry.
Logger& get_logger(const std::string& name);

// Every logger handed out by get_logger, in call order (a name asked for
// twice stands twice).
std::vector<Logger*>& loggers();

// Sets the named level (ERROR for an unknown name) on every registered logger.
void set_log_level(const std::string& level);

}  // namespace tallyslip
