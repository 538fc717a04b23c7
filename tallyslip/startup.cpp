// Placeholder: the start-up work of the settings/logging issue completes this file.
#include "tallyslip/startup.hpp"

#include <cstdlib>

namespace tallyslip {

const std::string& temp_path() {
    static const std::string value = [] {
        const char* v = std::getenv("TEMP_PATH");
        return std::string(v ? v : "/tmp");
    }();
    return value;
}

}  // namespace tallyslip
