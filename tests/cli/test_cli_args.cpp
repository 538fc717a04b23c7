// The command line of cli, parsed in-process: every accepted form, every
// wrong form with its message, and the help and usage texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "tallyslip/version.hpp"

namespace tallyslip::cli {
namespace {

using Args = std::vector<std::string>;
using Int = std::optional<long long>;

// Each argument gets its own brackets, so an empty one shows as [] and one with spaces stays in
// one piece: {"a", ""} becomes "[a] []". The space between them depends on the text built so far
// being non-empty, and an empty command line becomes "(nothing)".
std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "[" : " [") + a + "]";
    return out.empty() ? "(nothing)" : out;
}

// One command line and the options it must give. An empty optional means the option was not given,
// which differs from an empty value: "--s=" must give save_to as "" and not std::nullopt.
struct Accepted {
    Args args;
    std::string file;
    bool image_only;
    std::optional<std::string> save_to;
    Int from;
    Int to;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// struct. Without it a failing case would be shown as raw bytes instead of its command line.
void PrintTo(const Accepted& c, std::ostream* os) { *os << joined(c.args); }

class AcceptedCommandLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCommandLine, GivesTheOptions) {
    const Accepted& c = GetParam();
    ParseResult r = parse_command_line(c.args);
    // The options mean something only after a successful parse, so a wrong action ends the case
    // here and shows the parser's own message.
    ASSERT_EQ(r.action, ParseAction::run) << r.error;
    EXPECT_EQ(r.options.file, c.file);
    EXPECT_EQ(r.options.image_only, c.image_only);
    // Whole optionals are compared, so a missing option cannot pass for one given with an empty
    // value. The same holds for the two numbers, where 0 differs from not given.
    EXPECT_EQ(r.options.save_to, c.save_to);
    EXPECT_EQ(r.options.order_number_from, c.from);
    EXPECT_EQ(r.options.order_number_to, c.to);
}

// The values after the arguments are file, image_only, save_to, from and to, in the order of the
// struct. A prefix needs to fit just one option: "--order-number-f" fits only --order-number-from,
// while "--order-number" fits two and is listed among the refused lines below.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedCommandLine,
    ::testing::Values(
        Accepted{{"orders.vendora"}, "orders.vendora", false, std::nullopt, std::nullopt, std::nullopt},
        Accepted{{""}, "", false, std::nullopt, std::nullopt, std::nullopt},
        // Options before and after the file, values as the next argument or after "=".
        Accepted{
            {"--image-only", "a.vendora", "--save-to", "/out"}, "a.vendora", true, "/out", std::nullopt, std::nullopt},
        Accepted{{"--save-to=/out dir", "a.vendora", "--order-number-from=3", "--order-number-to", "5"},
                 "a.vendora",
                 false,
                 "/out dir",
                 3,
                 5},
        // Negative numbers are values, never options.
        Accepted{{"a", "--order-number-from", "-1"}, "a", false, std::nullopt, -1, std::nullopt},
        Accepted{{"a", "--order-number-to", "-1", "--order-number-from", "-20"}, "a", false, std::nullopt, -20, -1},
        Accepted{{"a", "--order-number-from=+7", "--order-number-to=0"}, "a", false, std::nullopt, 7, 0},
        Accepted{{"-5"}, "-5", false, std::nullopt, std::nullopt, std::nullopt},
        // Unique prefixes of long options.
        Accepted{{"--im", "--sa", "d", "--order-number-f", "2", "--order-number-t=4", "a"}, "a", true, "d", 2, 4},
        Accepted{{"--i", "--s=", "a"}, "a", true, "", std::nullopt, std::nullopt},
        // The last of a repeated option wins.
        Accepted{{"a", "--save-to", "x", "--save-to", "y", "--order-number-from", "1", "--order-number-from", "9"},
                 "a",
                 false,
                 "y",
                 9,
                 std::nullopt},
        // A value may look like anything but an option; "-" is a plain argument.
        Accepted{{"--save-to", "-", "a"}, "a", false, "-", std::nullopt, std::nullopt},
        Accepted{{"--save-to", "--", "-odd", "a"}, "a", false, "-odd", std::nullopt, std::nullopt},
        // After "--" everything is the file, even what looks like an option.
        Accepted{{"--image-only", "--", "--version"}, "--version", true, std::nullopt, std::nullopt, std::nullopt},
        // Numbers beyond 64 bits are held at a bound far past any file's length.
        Accepted{{"a", "--order-number-from", "123456789012345678901234567890", "--order-number-to",
                  "-99999999999999999999999"},
                 "a",
                 false,
                 std::nullopt,
                 1'000'000'000'000'000'000LL,
                 -1'000'000'000'000'000'000LL}));

// A command line that ends without a run. The action may also be error, for lines where a fault
// competes with --help or --version and the rows settle which of them wins.
struct Stopped {
    Args args;
    ParseAction action;
};

void PrintTo(const Stopped& c, std::ostream* os) { *os << joined(c.args); }

class StoppingCommandLine : public ::testing::TestWithParam<Stopped> {};

TEST_P(StoppingCommandLine, EndsWithHelpOrVersion) {
    ParseResult r = parse_command_line(GetParam().args);
    // The error text is only shown on a mismatch and is not itself compared. The exact messages
    // are the business of WrongCommandLine below.
    EXPECT_EQ(r.action, GetParam().action) << r.error;
}

// Arguments take effect from left to right. Unknown options and surplus arguments are only
// collected on the way, so "--bogus --help" still gives help, whereas a bad value such as "abc"
// stops the parse at once.
INSTANTIATE_TEST_SUITE_P(Forms, StoppingCommandLine,
                         ::testing::Values(Stopped{{"--version"}, ParseAction::version},
                                           Stopped{{"--vers"}, ParseAction::version},
                                           Stopped{{"-h"}, ParseAction::help}, Stopped{{"-hh"}, ParseAction::help},
                                           Stopped{{"--help"}, ParseAction::help}, Stopped{{"--he"}, ParseAction::help},
                                           // Reached before the fault further on, so it wins.
                                           Stopped{{"--version", "--order-number-from", "abc"}, ParseAction::version},
                                           Stopped{{"--bogus", "--help"}, ParseAction::help},
                                           Stopped{{"a.vendora", "b", "--version"}, ParseAction::version},
                                           // A fault reached first wins over a later --help.
                                           Stopped{{"--order-number-from", "abc", "--help"}, ParseAction::error},
                                           // An ambiguous abbreviation is found before anything runs.
                                           Stopped{{"--help", "--order"}, ParseAction::error}));

// The error is the bare message. The usage text and the "cli: error: " in front of it are added by
// the program, and the batch tests check them there.
struct Refused {
    Args args;
    std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << joined(c.args); }

class WrongCommandLine : public ::testing::TestWithParam<Refused> {};

TEST_P(WrongCommandLine, NamesTheProblem) {
    ParseResult r = parse_command_line(GetParam().args);
    // Both checks are EXPECT, so a line that was wrongly accepted still shows which message was
    // missed.
    EXPECT_EQ(r.action, ParseAction::error);
    EXPECT_EQ(r.error, GetParam().error);
}

// The first plain argument is the file and everything left over is reported in its order, so "a b
// -x c" complains about "b -x c". "-1.5" is taken as a value and fails as a number; it is not
// treated as an option. A flag refuses any "=" part, even the empty one of "--version=".
INSTANTIATE_TEST_SUITE_P(
    Forms, WrongCommandLine,
    ::testing::Values(
        Refused{{}, "the following arguments are required: file"},
        Refused{{"--image-only"}, "the following arguments are required: file"},
        Refused{{"a", "--bogus"}, "unrecognized arguments: --bogus"},
        Refused{{"a", "b", "-x", "c"}, "unrecognized arguments: b -x c"},
        Refused{{"a", "--order", "3"}, "ambiguous option: --order could match --order-number-from, --order-number-to"},
        Refused{{"a", "--order-number=3"},
                "ambiguous option: --order-number could match --order-number-from, --order-number-to"},
        Refused{{"a", "--save-to"}, "argument --save-to: expected one argument"},
        Refused{{"--save-to", "--image-only", "a"}, "argument --save-to: expected one argument"},
        Refused{{"a", "--order-number-from"}, "argument --order-number-from: expected one argument"},
        Refused{{"a", "--order-number-to", "--save-to", "x"}, "argument --order-number-to: expected one argument"},
        Refused{{"a", "--order-number-from", "abc"}, "argument --order-number-from: invalid int value: 'abc'"},
        Refused{{"a", "--order-number-to=1.5"}, "argument --order-number-to: invalid int value: '1.5'"},
        Refused{{"a", "--order-number-to", "-1.5"}, "argument --order-number-to: invalid int value: '-1.5'"},
        Refused{{"a", "--order-number-from="}, "argument --order-number-from: invalid int value: ''"},
        Refused{{"a", "--order-number-from", "0x10"}, "argument --order-number-from: invalid int value: '0x10'"},
        Refused{{"a", "--order-number-from", " 3"}, "argument --order-number-from: invalid int value: ' 3'"},
        Refused{{"a", "--order-number-from", "--"}, "argument --order-number-from: expected one argument"},
        Refused{{"a", "--image-only=yes"}, "argument --image-only: ignored explicit argument 'yes'"},
        Refused{{"a", "-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
        Refused{{"a", "--version="}, "argument --version: ignored explicit argument ''"}));

// The whole text has to be a number, so "1e3" and "1_000" are refused instead of being read as 1.
// Leading zeros do not mean octal: "007" is 7.
TEST(IntegerValues, DecimalWithOptionalSign) {
    EXPECT_EQ(parse_integer("0"), 0);
    EXPECT_EQ(parse_integer("007"), 7);
    EXPECT_EQ(parse_integer("-1"), -1);
    EXPECT_EQ(parse_integer("+12"), 12);
    // A sign with no digit after it is no number and must not be read as 0.
    EXPECT_EQ(parse_integer("-"), std::nullopt);
    EXPECT_EQ(parse_integer("+"), std::nullopt);
    EXPECT_EQ(parse_integer("1e3"), std::nullopt);
    EXPECT_EQ(parse_integer("1_000"), std::nullopt);
    // Eighteen nines lie just below the bound of 10^18 and stay exact. The next line is one past
    // the bound and comes back as the bound itself, not as a failure.
    EXPECT_EQ(parse_integer("999999999999999999"), 999'999'999'999'999'999LL);
    EXPECT_EQ(parse_integer("1000000000000000001"), 1'000'000'000'000'000'000LL);
}

// Everything up to the last slash is dropped, so messages look the same however the program was
// started. An empty or null name falls back to "cli".
TEST(ProgramName, IsTheLastPathComponent) {
    EXPECT_EQ(program_name("/usr/local/bin/cli"), "cli");
    EXPECT_EQ(program_name("./tallyslip-cli"), "tallyslip-cli");
    EXPECT_EQ(program_name("cli"), "cli");
    EXPECT_EQ(program_name(""), "cli");
    // The language allows a program to be started with no arguments at all, and argv[0] is null
    // then.
    EXPECT_EQ(program_name(nullptr), "cli");
}

// The expected text is built from VERSION, so a new release needs no change here.
TEST(Texts, VersionLine) { EXPECT_EQ(version_text("my-cli"), std::string("my-cli ") + VERSION + "\n"); }

// The continuation lines are indented by 11 columns, the width of "usage: cli ", which puts each
// under the first bracket.
TEST(Texts, UsageLineWrapsUnderItsOwnStart) {
    EXPECT_EQ(usage_text("cli"),
              "usage: cli [-h] [--image-only] [--save-to SAVE_TO]\n"
              "           [--order-number-from ORDER_NUMBER_FROM]\n"
              "           [--order-number-to ORDER_NUMBER_TO] [--version] file\n");
}

// The help begins with the same lines as the usage text, so a changed option has to be changed in
// both tests. Help texts start after 24 columns. "  --order-number-from ORDER_NUMBER_FROM" is
// already 39 wide, so its help text moves to the next line at the same indent.
TEST(Texts, HelpShowsDescriptionAndEveryHelpText) {
    EXPECT_EQ(help_text("cli"),
              "usage: cli [-h] [--image-only] [--save-to SAVE_TO]\n"
              "           [--order-number-from ORDER_NUMBER_FROM]\n"
              "           [--order-number-to ORDER_NUMBER_TO] [--version] file\n"
              "\n"
              "Prints Shop Order to a receipt printer.\n"
              "\n"
              "positional arguments:\n"
              "  file                  The file to print.\n"
              "\n"
              "options:\n"
              "  -h, --help            show this help message and exit\n"
              "  --image-only          Print only the image\n"
              "  --save-to SAVE_TO     Save the image to a directory\n"
              "  --order-number-from ORDER_NUMBER_FROM\n"
              "                        Start printing from this order number\n"
              "  --order-number-to ORDER_NUMBER_TO\n"
              "                        Stop printing at this order number\n"
              "  --version             show the program's version number and exit\n");
}

}  // namespace
}  // namespace tallyslip::cli
