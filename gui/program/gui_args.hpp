#pragma once

// The command line of `gui`: an optional export file, --version and the
// help option, read by the parser that both programs share.

#include <string>
#include <vector>

#include "cmdline/option_table.hpp"

namespace tallyslip::gui {

const cmdline::CommandLine& command_line();

// `args` are the arguments after the program name; the file is the
// positional "file" (absent when not given).
cmdline::ParsedArgs parse_command_line(const std::vector<std::string>& args);

}  // namespace tallyslip::gui
