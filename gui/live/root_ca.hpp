#pragma once

#include <string>

namespace tallyslip::gui {

inline constexpr const char* ROOT_CA_FILE_NAME = "amazonrootca1.pem";

// The CA file against which the order relay's certificate is verified:
// amazonrootca1.pem in the desktop program's data directory, the directory
// of the running program. Only computed: the file is read when a connection
// is made.
std::string get_root_ca_path();

// root_ca_path, computed once by the desktop start-up (before the main
// window) and kept for the process.
const std::string& root_ca_path();
void init_root_ca_path();

namespace testing_hooks {
// Makes root_ca_path() give `path` from now on: tests trust a CA of their own.
void set_root_ca_path(const std::string& path);
}  // namespace testing_hooks

}  // namespace tallyslip::gui
