#pragma once

#include <string>

namespace tallyslip {

// TEMP_PATH: the core library's folder for intermediate images, from the
// environment variable TEMP_PATH, or "/tmp"; read once per process.
const std::string& temp_path();

namespace test_hooks {
// Forgets the value read, so that the next call reads the variable again.
void reset_temp_path();
}  // namespace test_hooks

}  // namespace tallyslip
