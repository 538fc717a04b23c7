#pragma once

// The command-line parser of both programs: each program describes its
// arguments in a table, and this one parser gives them the same behaviour.
// Hand-written rather than taken from a package: the programs promise a
// precise behaviour (unique prefixes of long options, "--opt=value",
// negative numbers read as values, "-hh", usage and "<prog>: error: ..." with
// status 2) that no packaged C++ parser gives exactly.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallyslip::cmdline {

enum class OptionKind {
    help,     // ends parsing with ParseAction::help
    version,  // ends parsing with ParseAction::version
    flag,     // takes no value; present or not
    text,     // one value, any text
    integer,  // one value, decimal with an optional sign (parse_integer)
};

struct OptionDef {
    std::vector<std::string> names;  // every spelling, short one first; the last is the option's key
    OptionKind kind;
    std::string metavar;  // shown after options that take a value
    std::string help;
};

struct PositionalDef {
    std::string name;
    std::string help;
    bool required = true;  // an optional one shows as "[name]" and may be left out
};

// Everything a program's help shows, in the order it shows it.
struct CommandLine {
    std::string fallback_name;  // program_name when argv[0] gives none
    std::string description;    // after the usage in the help; may be empty
    std::vector<PositionalDef> positionals;
    std::vector<OptionDef> options;
};

enum class ParseAction {
    run,      // the arguments are complete
    help,     // -h/--help was reached: print the help, status 0
    version,  // --version was reached: print the version line, status 0
    error,    // wrong command line: usage and `error` on stderr, status 2
};

struct ParsedArgs {
    ParseAction action = ParseAction::run;
    std::string error;
    std::map<std::string, std::string> positionals;  // by name, those given
    std::set<std::string> flags;                     // keys of the flags given
    std::map<std::string, std::string> texts;        // by key; the last given wins
    std::map<std::string, long long> integers;       // by key; the last given wins

    std::optional<std::string> positional(const std::string& name) const;
    bool flag(const std::string& key) const { return flags.count(key) != 0; }
    std::optional<std::string> text(const std::string& key) const;
    std::optional<long long> integer(const std::string& key) const;
};

// `args` are the arguments after the program name.
ParsedArgs parse(const CommandLine& line, const std::vector<std::string>& args);

// The last component of argv[0]; `line.fallback_name` when there is none.
std::string program_name(const CommandLine& line, const char* argv0);

// "usage: <prog> [-h] ... file", wrapped to fit 80 columns, ending in "\n".
std::string usage_text(const CommandLine& line, const std::string& prog);
// The usage, the description and every argument with its help text.
std::string help_text(const CommandLine& line, const std::string& prog);
// "<prog> <version>\n".
std::string version_text(const std::string& prog);
// What a rejected command line writes on the error output.
std::string error_text(const CommandLine& line, const std::string& prog, const std::string& error);

// Decimal with an optional sign. Values beyond +/-10^18 are held at that
// bound: every position the programs take from a number stands at the end of
// a list long before, so they treat such values exactly as the bound.
std::optional<long long> parse_integer(const std::string& text);

}  // namespace tallyslip::cmdline
