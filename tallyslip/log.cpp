// Placeholder: the logging module replaces this file.
#include "tallyslip/log.hpp"

namespace tallyslip {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    // Reached only for a value that is none of the enumerators, such as one cast from an integer.
    return "ERROR";
}

Logger::Logger(std::string name, LogLevel level) : name_(std::move(name)), level_(level) {}
LogLevel Logger::level() const { std::lock_guard lock(mutex_); return level_; }
void Logger::set_level(LogLevel level) { std::lock_guard lock(mutex_); level_ = level; }
void Logger::add_handler(std::shared_ptr<LogHandler> handler) { std::lock_guard lock(mutex_); handlers_.push_back(std::move(handler)); }
void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
    std::lock_guard lock(mutex_);
    // Drops every entry for this handler, so one that was added twice is gone after a single call.
    std::erase(handlers_, handler);
}
void Logger::log(LogLevel level, std::string_view message, std::exception_ptr failure) {
    std::vector<std::shared_ptr<LogHandler>> handlers;
    {
        std::lock_guard lock(mutex_);
        if (static_cast<int>(level) < static_cast<int>(level_)) return;
        // The list is copied so that emit runs without the lock: a handler may then call back into
        // this logger without deadlock, and the shared pointers keep it alive if it is removed
        // meanwhile. A handler just removed can still receive this record.
        handlers = handlers_;
    }
    LogRecord record{name_, level, std::string(message), failure};
    for (auto& h : handlers) h->emit(record);
}

std::vector<Logger*>& loggers() { static std::vector<Logger*> registry; return registry; }

Logger& get_logger(const std::string& name) {
    // Held through unique_ptr so that the references handed out stay valid when the vector grows.
    static std::vector<std::unique_ptr<Logger>> all;
    for (auto& l : all) if (l->name() == name) { loggers().push_back(l.get()); return *l; }
    all.push_back(std::make_unique<Logger>(name));
    loggers().push_back(all.back().get());
    return *all.back();
}

void set_log_level(const std::string&) {}

}  // namespace tallyslip
