#pragma once

// The command line of `cli`. Hand-written rather than taken from a package:
// the program promises a precise behaviour (unique prefixes of long options,
// "--opt=value", negative numbers read as values, status 2 for a wrong
// command line) that no packaged C++ parser gives exactly.

#include <optional>
#include <string>
#include <vector>

namespace tallyslip::cli {

struct CliOptions {
    std::string file;
    bool image_only = false;
    std::optional<std::string> save_to;
    std::optional<long long> order_number_from;
    std::optional<long long> order_number_to;
};

enum class ParseAction {
    run,      // options are complete: run the batch
    help,     // -h/--help was reached: print the help, status 0
    version,  // --version was reached: print the version line, status 0
    error,    // wrong command line: usage and `error` on stderr, status 2
};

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

// Integer option values are decimal with an optional sign. Values beyond
// +/-10^18 are held at that bound: every range position clamps to the number
// of orders long before, so the batch treats them exactly as the bound.
std::optional<long long> parse_integer(const std::string& text);

inline constexpr const char* DESCRIPTION = "Prints Shop Order to a receipt printer.";

}  // namespace tallyslip::cli
