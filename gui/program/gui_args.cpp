/*
 * Describes the command line of `gui` as one table, which the shared parser reads and from which
 * the help and error texts are made.
 */
#include "gui/program/gui_args.hpp"

namespace tallyslip::gui {

const cmdline::CommandLine& command_line() {
    using cmdline::OptionKind;
    // Built on the first call and kept, so the returned reference stays valid.
    static const cmdline::CommandLine line = {
        "gui",
        "",
        {{"file", "Vendora file to open", false}},
        {
            {{"-h", "--help"}, OptionKind::help, "", "show this help message and exit"},
            {{"--version"}, OptionKind::version, "", "show the program's version number and exit"},
        },
    };
    return line;
}

cmdline::ParsedArgs parse_command_line(const std::vector<std::string>& args) {
    return cmdline::parse(command_line(), args);
}

}  // namespace tallyslip::gui
