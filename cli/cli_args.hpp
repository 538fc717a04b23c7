#pragma once

// The command line of `cli`: its table of arguments, read by the parser
// that both programs share (cmdline/option_table.hpp).

#include <optional>
#include <string>
#include <vector>

#include "cmdline/option_table.hpp"

namespace tallyslip::cli {

struct CliOptions {
    std::string file;
    bool image_only = false;
    std::optional<std::string> save_to;
    std::optional<long long> order_number_from;
    std::optional<long long> order_number_to;
};

// run: the options are complete, run the batch; help, version: print that
// text, status 0; error: usage and `error` on stderr, status 2.
using ParseAction = cmdline::ParseAction;

struct ParseResult {
    ParseAction action = ParseAction::run;
    CliOptions options;
    std::string error;
};

// `args` are the arguments after the program name.
ParseResult parse_command_line(const std::vector<std::string>& args);

// The last component of argv[0]; "cli" when there is none.
std::string program_name(const char* argv0);

// "usage: <prog> [-h] ... file", wrapped to fit 80 columns, ending in "\n".
std::string usage_text(const std::string& prog);
// The usage, the description and every argument with its help text.
std::string help_text(const std::string& prog);
// "<prog> <version>\n".
std::string version_text(const std::string& prog);

// The table itself, for the shared parser's texts.
const cmdline::CommandLine& command_line();

// Integer option values are decimal with an optional sign, held within
// +/-10^18 (see cmdline::parse_integer).
using cmdline::parse_integer;

inline constexpr const char* DESCRIPTION = "Prints Shop Order to a receipt printer.";

}  // namespace tallyslip::cli
