#pragma once

// Reads what a test's actions added to the log file: the messages of one
// logger, with the lines of an attached failure's trace after their record.

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tallyslip::testing {

class LogTail {
public:
    LogTail(std::string path, std::string logger) : path_(std::move(path)), logger_(std::move(logger)) {
        start_ = read().size();
    }

    // The records of the logger since the tail was made, as "LEVEL message";
    // the lines that follow a record of it (its failure's trace) as "| text".
    std::vector<std::string> lines() const {
        static const std::regex record("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} - (\\S+) - ([A-Z]+) - (.*)$");
        std::vector<std::string> out;
        std::istringstream in(read().substr(start_));
        std::string line;
        bool ours = false;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, record)) {
                ours = m[1] == logger_;
                if (ours) out.push_back(m[2].str() + " " + m[3].str());
            } else if (ours) {
                out.push_back("| " + line);
            }
        }
        return out;
    }

    // The messages alone (no level, no trace lines).
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.rfind("| ", 0) == 0) continue;
            out.push_back(l.substr(l.find(' ') + 1));
        }
        return out;
    }

    int count(const std::string& message) const {
        int n = 0;
        for (const auto& m : messages()) n += m == message;
        return n;
    }
    bool has(const std::string& message) const { return count(message) > 0; }

private:
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string path_, logger_;
    std::size_t start_ = 0;
};

}  // namespace tallyslip::testing
