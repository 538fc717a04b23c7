/*
 * Holds the argument table of the `cli` program and turns the shared parser's generic result into
 * CliOptions. parse_command_line looks values up by name, so the strings used there have to match
 * the table. The text functions hand the same table to the shared code, which keeps usage, help
 * and parsing in step.
 */
#include "cli/cli_args.hpp"

namespace tallyslip::cli {

const cmdline::CommandLine& command_line() {
    using cmdline::OptionKind;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const cmdline::CommandLine line = {
        "cli",
        DESCRIPTION,
        {{"file", "The file to print.", true}},
        {
            {{"-h", "--help"}, OptionKind::help, "", "show this help message and exit"},
            {{"--image-only"}, OptionKind::flag, "", "Print only the image"},
            {{"--save-to"}, OptionKind::text, "SAVE_TO", "Save the image to a directory"},
            {{"--order-number-from"},
             OptionKind::integer,
             "ORDER_NUMBER_FROM",
             "Start printing from this order number"},
            {{"--order-number-to"}, OptionKind::integer, "ORDER_NUMBER_TO", "Stop printing at this order number"},
            {{"--version"}, OptionKind::version, "", "show the program's version number and exit"},
        },
    };
    return line;
}

ParseResult parse_command_line(const std::vector<std::string>& args) {
    cmdline::ParsedArgs parsed = cmdline::parse(command_line(), args);
    ParseResult result;
    result.action = parsed.action;
    result.error = parsed.error;
    // For help, version and error the options stay at their defaults.
    if (parsed.action != ParseAction::run) return result;
    CliOptions& opts = result.options;
    // A run result means the required `file` was given, so the fallback is not reached here.
    opts.file = parsed.positional("file").value_or("");
    // Keys are an option's last spelling; a key the table lacks would simply read as not given.
    opts.image_only = parsed.flag("--image-only");
    opts.save_to = parsed.text("--save-to");
    opts.order_number_from = parsed.integer("--order-number-from");
    opts.order_number_to = parsed.integer("--order-number-to");
    return result;
}

std::string program_name(const char* argv0) { return cmdline::program_name(command_line(), argv0); }

std::string usage_text(const std::string& prog) { return cmdline::usage_text(command_line(), prog); }

std::string help_text(const std::string& prog) { return cmdline::help_text(command_line(), prog); }

std::string version_text(const std::string& prog) { return cmdline::version_text(prog); }

}  // namespace tallyslip::cli
