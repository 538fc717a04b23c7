// cli as an operator runs it, in image-only mode and without a printer: which
// orders become which receipts, the exit statuses, what reaches standard
// output and error, and when the save folder is opened.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "tallyslip/version.hpp"
#include "cli/test_cli_support.hpp"

namespace tallyslip::testing {
namespace {

// ---- The range of orders ---------------------------------------------------

struct RangeRow {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits only.
    const char* name;
    // Added to the command line after the file name.
    std::vector<std::string> options;
    std::vector<std::size_t> places;  // places in the file of receipts 1, 2, ...
};

// Both ends are included: places(1, 9) gives nine entries, and a first beyond last gives an empty
// list.
std::vector<std::size_t> places(std::size_t first, std::size_t last) {
    std::vector<std::size_t> v;
    for (std::size_t p = first; p <= last; ++p) v.push_back(p);
    return v;
}

void PrintTo(const RangeRow& r, std::ostream* os) { *os << r.name; }

class RangeOfOrders : public ::testing::TestWithParam<RangeRow> {};

// Each receipt k must be the very image of its order rendered with number k:
// that checks the order taken and the number printed on it at once.
TEST_P(RangeOfOrders, WritesTheSelectedOrdersAsReceiptsFromOne) {
    CliHarness cli;
    const fs::path out = cli.work() / "out";
    // The program does not make a missing --save-to folder but fails on it, as the SaveToMissing
    // case shows, so the test has to make it first.
    fs::create_directories(out);
    std::vector<std::string> args = {"--image-only", "--save-to", out.string(), sample_export().string()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());

    ProcessResult r = cli.run(args);
    // The images are read only after a successful run. Otherwise a failure would show as missing
    // files and not as the program's own message.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const auto& want = GetParam().places;
    // The names must match exactly, so a receipt too many fails as well as one too few. It is an
    // assertion because the loop below opens these files.
    ASSERT_EQ(png_names(out), numbered_pngs(want.size()));
    // Receipts count from 1 and the vector from 0. For From3To5, 1.png must be order 3 drawn with
    // number 1, and 3.png order 5 drawn with number 3.
    for (std::size_t k = 1; k <= want.size(); ++k) {
        RgbImage got = read_png((out / (std::to_string(k) + ".png")).string());
        RgbImage ref = reference_receipt(sample_export(), want[k - 1], k, cli.work() / "ref");
        EXPECT_TRUE(same_image(got, ref)) << "receipt " << k << " is not order " << want[k - 1] << " numbered " << k;
    }
    // The folder is opened even when no order was selected.
    EXPECT_EQ(cli.opener_calls(), std::vector<std::string>{"1 <" + out.string() + ">"});
}

// An order number from N starts at position N - 1, and a negative position counts from the end. So
// 0 means position -1, the tenth order alone, and -1 means the last two. An upper bound of -1
// leaves out the last order. Bounds past either end are cut to the file, and crossed bounds select
// nothing, which is still a successful run.
INSTANTIATE_TEST_SUITE_P(
    TenOrders, RangeOfOrders,
    ::testing::Values(RangeRow{"AllByDefault", {}, places(1, 10)},
                      RangeRow{"From3To5", {"--order-number-from", "3", "--order-number-to", "5"}, {3, 4, 5}},
                      RangeRow{"From8To20", {"--order-number-from", "8", "--order-number-to", "20"}, {8, 9, 10}},
                      RangeRow{"From11", {"--order-number-from", "11"}, {}},
                      RangeRow{"From5To3", {"--order-number-from", "5", "--order-number-to", "3"}, {}},
                      RangeRow{"From1To0", {"--order-number-from", "1", "--order-number-to", "0"}, {}},
                      RangeRow{"From0", {"--order-number-from", "0"}, {10}},
                      RangeRow{"FromMinus1", {"--order-number-from", "-1"}, {9, 10}},
                      RangeRow{"From1ToMinus1", {"--order-number-from", "1", "--order-number-to", "-1"}, places(1, 9)},
                      RangeRow{"FromMinus20", {"--order-number-from", "-20"}, places(1, 10)},
                      RangeRow{"From5", {"--order-number-from=5"}, places(5, 10)}),
    [](const ::testing::TestParamInfo<RangeRow>& param) { return std::string(param.param.name); });

// Positions count from 0 and the end is exclusive, so 2 to 5 covers the third, fourth and fifth
// order. This is the From3To5 row above with its lower bound already reduced by one.
TEST(BatchRange, PositionsOfTheTable) {
    struct Case {
        std::size_t count;
        std::optional<long long> from, to;
        std::size_t begin, end;
    };
    // Negative bounds have the count added: -2 of 10 begins at 8, while -21 would be below zero
    // and is held at 0. Crossed bounds such as 4 and 3 give the empty range 4 to 4, so the end
    // never falls below the beginning. The LLONG_MIN and LLONG_MAX rows require that the
    // arithmetic does not overflow at the extremes.
    const Case cases[] = {
        {10, std::nullopt, std::nullopt, 0, 10},
        {10, 2, 5, 2, 5},
        {10, 7, 20, 7, 10},
        {10, 10, std::nullopt, 10, 10},
        {10, 4, 3, 4, 4},
        {10, 0, 0, 0, 0},
        {10, -1, std::nullopt, 9, 10},
        {10, -2, std::nullopt, 8, 10},
        {10, 0, -1, 0, 9},
        {10, -21, std::nullopt, 0, 10},
        {0, std::nullopt, std::nullopt, 0, 0},
        {0, -1, -1, 0, 0},
        {3, LLONG_MIN, LLONG_MAX, 0, 3},
        {3, LLONG_MAX, LLONG_MIN, 3, 3},
    };
    for (const Case& c : cases) {
        BatchRange r = batch_range(c.count, c.from, c.to);
        // The -999 only marks a bound that was not given in the failure message. No row uses it as
        // a real bound.
        EXPECT_EQ(r.begin, c.begin) << c.count << " " << c.from.value_or(-999) << " " << c.to.value_or(-999);
        EXPECT_EQ(r.end, c.end) << c.count << " " << c.from.value_or(-999) << " " << c.to.value_or(-999);
    }
}

// Receipt numbers restart at 1 in every run, so a second run into the same
// folder replaces the files of its numbers and leaves the others.
TEST(RangeOfOrdersAcrossRuns, ASecondRunOverwritesTheFilesOfItsNumbers) {
    CliHarness cli;
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    ASSERT_EQ(cli.run({"--image-only", "--save-to", out.string(), sample_export().string()}).status, 0);
    // Orders 7 and 8 become receipts 1 and 2 of this run, so 1.png and 2.png are the files it
    // replaces.
    ASSERT_EQ(cli.run({"--image-only", "--save-to", out.string(), sample_export().string(), "--order-number-from", "7",
                       "--order-number-to", "8"})
                  .status,
              0);
    // Still ten files: the second run neither clears the folder nor carries on numbering from 11.
    ASSERT_EQ(png_names(out), numbered_pngs(10));
    const fs::path ref = cli.work() / "ref";
    EXPECT_TRUE(same_image(read_png((out / "1.png").string()), reference_receipt(sample_export(), 7, 1, ref)));
    EXPECT_TRUE(same_image(read_png((out / "2.png").string()), reference_receipt(sample_export(), 8, 2, ref)));
    // 3.png comes from the first run, so it must still show order 3.
    EXPECT_TRUE(same_image(read_png((out / "3.png").string()), reference_receipt(sample_export(), 3, 3, ref)));
}

// ---- Standard output, help and version --------------------------------------

TEST(CliOutput, VersionNeedsNoFileAndUsesTheNameItWasStartedUnder) {
    CliHarness cli;
    ProcessOptions opts;
    // The version line must use only the last component of this path.
    opts.argv0 = "/opt/shop/bin/receipt-cli";
    ProcessResult r = cli.run({"--version"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("receipt-cli ") + VERSION + "\n");
    EXPECT_EQ(r.err, "");
    // The core started all the same: the batch save directory exists.
    EXPECT_EQ(cli.save_dirs().size(), 1u);
    // Only a run that has processed its file opens a folder, so --version leaves the opener alone.
    EXPECT_TRUE(cli.opener_calls().empty());
}

TEST(CliOutput, HelpGoesToStandardOutput) {
    CliHarness cli;
    ProcessResult r = cli.run({"--help"});
    EXPECT_EQ(r.status, 0);
    // Compared with the text made in-process, so only the route to standard output is tested here.
    // The wording itself is fixed in test_cli_args.cpp.
    EXPECT_EQ(r.out, cli::help_text("cli"));
    EXPECT_EQ(r.err, "");
}

TEST(CliOutput, DefaultSaveDirectoryIsTheBatchDirectoryUnderTempPath) {
    CliHarness cli;
    // Without --save-to the receipts go to the batch save directory that the start of the program
    // made.
    ProcessResult r = cli.run({"--image-only", sample_export().string(), "--order-number-to", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto dirs = cli.save_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(png_names(dirs[0]), numbered_pngs(2));
    EXPECT_EQ(cli.opener_calls(), std::vector<std::string>{"1 <" + dirs[0].string() + ">"});
}

TEST(CliOutput, EmptyTempPathPutsTheBatchDirectoryInTheWorkingDirectory) {
    CliHarness cli;
    const fs::path cwd = cli.work() / "cwd";
    fs::create_directories(cwd);
    ProcessOptions opts;
    // The variable is set but empty, which is not the same as being unset: the directories are
    // then relative to where the process runs.
    opts.env = {{"TEMP_PATH", ""}};
    // An own working directory keeps the relative directories apart from other files, so
    // everything found in it was made by this run.
    opts.cwd = cwd;
    ProcessResult r = cli.run({"--image-only", sample_export().string(), "--order-number-to", "1"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<fs::path> made;
    for (auto& e : fs::directory_iterator(cwd))
        if (e.is_directory()) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    const std::string stamp = made[0].filename().string();
    // The directory's whole name has to be fourteen digits, since regex_match accepts no partial
    // match.
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{14}"))) << stamp;
    EXPECT_EQ(png_names(made[0]), numbered_pngs(1));
    // The bands of that receipt went to a working folder in the working
    // directory too, which went with the process.
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator{}), 1);
    // The opener gets the relative name as it is, without a leading "./", because a name made of
    // digits cannot look like an option.
    EXPECT_EQ(cli.opener_calls(), std::vector<std::string>{"1 <" + stamp + ">"});
}

TEST(CliOutput, EmptyFileNameReadsNothingButStillOpensTheFolder) {
    CliHarness cli;
    // An empty file name is a valid argument that stands for no orders, so the run succeeds
    // without a receipt.
    ProcessResult r = cli.run({"", "--image-only"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto dirs = cli.save_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(png_names(dirs[0]).empty());
    EXPECT_EQ(cli.opener_calls(), std::vector<std::string>{"1 <" + dirs[0].string() + ">"});

    // The same without --image-only. There is nothing to print, so the run succeeds without any
    // printer being reached.
    ProcessResult printing = cli.run({""});
    EXPECT_EQ(printing.status, 0);
    EXPECT_EQ(printing.err, "");
    EXPECT_EQ(cli.opener_calls().size(), 1u);  // only image-only runs open it
}

TEST(CliOutput, ImageOnlyNeverTouchesThePrinterSettings) {
    CliHarness cli;
    // Ids that would stop any printing run at its first receipt.
    cli.write_settings(settings_text("", "not-hex", "0x2016"));
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    // The same settings make a printing run fail in MalformedUsbIdsStopTheFirstPrintAfterItsImage.
    // Here all ten receipts must come out, which shows that the ids are not even checked.
    ProcessResult r = cli.run({"--image-only", "--save-to", out.string(), sample_export().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(png_names(out), numbered_pngs(10));
}

// ---- The opener ---------------------------------------------------------------

TEST(Opener, FolderNamesThatLookLikeOptionsAreNotTakenForThem) {
    CliHarness cli;
    const fs::path cwd = cli.work() / "cwd";
    // The folder is made inside the process's working directory, because only a relative name can
    // begin with a dash.
    fs::create_directories(cwd / "-new");
    ProcessOptions opts;
    opts.cwd = cwd;
    ProcessResult r =
        cli.run({"--image-only", "--save-to=-new", sample_export().string(), "--order-number-to=1"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(png_names(cwd / "-new"), numbered_pngs(1));
    // The "./" in front keeps the opener from reading "-new" as one of its options, while the
    // receipts still land in the same folder.
    EXPECT_EQ(cli.opener_calls(), std::vector<std::string>{"1 <./-new>"});
}

TEST(Opener, ItsFailureOrAbsenceDoesNotFailTheRun) {
    CliHarness cli;
    ProcessOptions failing;
    // Asks the test's opener to end with status 3, which must change neither the status nor the
    // error output of the run.
    failing.env = {{"OPENER_EXIT", "3"}};
    ProcessResult r = cli.run({"--image-only", ""}, failing);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli.opener_calls().size(), 1u);

    // No opener anywhere on PATH.
    const fs::path empty_bin = cli.work() / "empty-bin";
    fs::create_directories(empty_bin);
    // Started directly and not through the harness's run, so that PATH can consist of the empty
    // folder alone and no xdg-open can be found.
    ProcessResult missing = run_process(cli_program(), [&] {
        ProcessOptions o;
        o.args = {"--image-only", ""};
        o.env = {{"PATH", empty_bin.string()}};
        return o;
    }());
    // Only the status and standard output are checked in this half of the test. Whether anything
    // is said on standard error is left open.
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
}

TEST(Opener, WhatTheOpenerPrintsNeverReachesStandardOutput) {
    CliHarness cli;
    const fs::path bin = cli.work() / "chatty-bin";
    fs::create_directories(bin);
    // The script prints its argument on its own standard output, the stream that must not be mixed
    // with that of the program.
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"opening $1\"\n");
    // A newly written file is not executable, and the program could not start it without this.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ProcessOptions o;
    o.args = {"--image-only", "--save-to", "somewhere", ""};
    // The script's folder comes first, so it is found before any xdg-open installed on the system.
    o.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    ProcessResult r = run_process(cli_program(), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The opener's line must turn up on standard error. This also proves that the script really
    // ran and that standard output is not empty merely because it was never started.
    EXPECT_EQ(r.err, "opening somewhere\n");
}

// ---- Progress on a terminal -------------------------------------------------------

TEST(Progress, OneLineOnATerminalRewrittenPerReceipt) {
    CliHarness cli;
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    ProcessOptions tty;
    // Progress is shown only when standard error is a terminal. The RangeOfOrders runs have none
    // and require it to stay empty.
    tty.stderr_tty = true;
    ProcessResult r =
        cli.run({"--image-only", "--save-to", out.string(), sample_export().string(), "--order-number-to", "3"}, tty);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The terminal turns the closing line feed into CR LF.
    EXPECT_EQ(r.err, "\rreceipt 1 of 3\rreceipt 2 of 3\rreceipt 3 of 3\r\n");
}

TEST(Progress, AFailureStartsOnAFreshLine) {
    CliHarness cli;
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    // A list with one order that cannot be rendered, so the failure comes while the progress line
    // is already standing.
    write_text(cli.work() / "bad.vendora", R"([{"customer": 1}])");
    ProcessOptions tty;
    tty.stderr_tty = true;
    ProcessResult r = cli.run({"--image-only", "--save-to", out.string(), (cli.work() / "bad.vendora").string()}, tty);
    EXPECT_EQ(r.status, 1);
    // A find that may only match at position 0 is a test for the beginning of the text. The line
    // end before "cli: error:" keeps the message off the progress line. What follows the prefix
    // depends on the order's fault and is not compared.
    EXPECT_EQ(r.err.rfind("\rreceipt 1 of 1\r\ncli: error: order 1 in the file (receipt 1): ", 0), 0u) << r.err;
}

// ---- Wrong command lines: status 2 ----------------------------------------------

struct WrongLine {
    // Becomes part of the test's name, so letters and digits only, and no duplicates.
    const char* name;
    std::vector<std::string> args;  // "FILE" stands for an export file that must not be read
    // The bare message, to which the test adds the usage text and the "cli: error: " prefix.
    std::string message;
};

void PrintTo(const WrongLine& r, std::ostream* os) { *os << r.name; }

class WrongCommandLine : public ::testing::TestWithParam<WrongLine> {};

TEST_P(WrongCommandLine, EndsWithStatusTwoBeforeReadingAnything) {
    CliHarness cli;
    // Reading this file would end the run with status 1, not 2.
    const fs::path file = cli.work() / "broken.vendora";
    write_text(file, "[");
    std::vector<std::string> args;
    // Only an argument that is exactly "FILE" is replaced, and the others are passed on unchanged.
    for (const auto& a : GetParam().args) args.push_back(a == "FILE" ? file.string() : a);

    ProcessResult r = cli.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Standard error must hold the usage text, then the message, and nothing else.
    EXPECT_EQ(r.err, cli::usage_text("cli") + "cli: error: " + GetParam().message + "\n");
    auto dirs = cli.save_dirs();
    // The batch directory exists although the command line is wrong, because the core starts
    // before the arguments are parsed. It only has to be empty.
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(png_names(dirs[0]).empty());
    // No image may lie directly in TEMP_PATH either.
    EXPECT_TRUE(png_names(cli.env().temp_path()).empty());
    EXPECT_TRUE(cli.opener_calls().empty());
}

// These rows cover one fault of each kind as it comes out of the real program. The full list of
// messages is checked in-process in test_cli_args.cpp.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongCommandLine,
    ::testing::Values(
        WrongLine{"FileMissing", {"--image-only"}, "the following arguments are required: file"},
        WrongLine{"Unrecognised", {"--image-only", "FILE", "--copies", "2"}, "unrecognized arguments: --copies 2"},
        WrongLine{"Ambiguous",
                  {"--image-only", "FILE", "--order", "2"},
                  "ambiguous option: --order could match --order-number-from, --order-number-to"},
        WrongLine{"ValueMissing", {"--image-only", "FILE", "--save-to"}, "argument --save-to: expected one argument"},
        WrongLine{"NotAnInteger",
                  {"--image-only", "FILE", "--order-number-from", "abc"},
                  "argument --order-number-from: invalid int value: 'abc'"},
        WrongLine{"NotAWholeNumber",
                  {"--image-only", "FILE", "--order-number-to=2.5"},
                  "argument --order-number-to: invalid int value: '2.5'"}),
    [](const ::testing::TestParamInfo<WrongLine>& param) { return std::string(param.param.name); });

// ---- Other failures: status 1 ------------------------------------------------------

struct FailingCase {
    const char* name;
    // Taken as raw bytes, because some cases need content that is not valid UTF-8 or begins with a
    // byte order mark.
    std::string file_bytes;            // the export file's content
    std::vector<std::string> options;  // "OUT" is the save folder, "FILE" the export file
    std::string message_part;          // must appear in the one error line
    // Empty when the run fails before its first receipt is saved.
    std::vector<std::string> written;  // receipts in the save folder afterwards
};

void PrintTo(const FailingCase& r, std::ostream* os) { *os << r.name; }

class FailingRunTest : public ::testing::TestWithParam<FailingCase> {};

// Takes the sample orders, keeps the first six and removes the "items" member from the fourth. The
// result is valid JSON, so loading it succeeds and only the rendering of that order can fail.
std::string orders_with_fourth_missing_items() {
    Value all = load_order_file(sample_export().string());
    // These are references into the loaded value, so the changes below are part of what to_json
    // writes.
    Array& orders = all.as_array();
    orders.resize(6);
    Object& fourth = orders[3].as_object();
    // remove_if only moves the members to keep to the front, and the erase around it drops what is
    // left at the end.
    fourth.members.erase(std::remove_if(fourth.members.begin(), fourth.members.end(),
                                        [](const Member& m) { return m.first == "items"; }),
                         fourth.members.end());
    return to_json(all);
}

TEST_P(FailingRunTest, EndsWithStatusOneNamingTheFailure) {
    const FailingCase& c = GetParam();
    CliHarness cli;
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    const fs::path file = cli.work() / "orders.vendora";
    write_text(file, c.file_bytes);
    std::vector<std::string> args = {"--image-only"};
    for (const auto& o : c.options) {
        std::string a = o;
        // The word is searched for inside the option, not compared as a whole, so "OUT/missing"
        // and "FILE.missing" become paths next to the real ones.
        if (auto at = a.find("OUT"); at != std::string::npos) a.replace(at, 3, out.string());
        if (auto at = a.find("FILE"); at != std::string::npos) a.replace(at, 4, file.string());
        args.push_back(a);
    }

    ProcessResult r = cli.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The message has to stand at the very beginning, so no usage text may come before it as it
    // does for a wrong command line.
    EXPECT_EQ(r.err.rfind("cli: error: ", 0), 0u) << r.err;
    // Exactly one line feed means exactly one line, whatever the failure.
    EXPECT_EQ(count_occurrences(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    // Receipts finished before the failure must still be there, and nothing half done may have
    // been added.
    EXPECT_EQ(png_names(out), c.written);
    // A failed image-only run opens nothing.
    EXPECT_TRUE(cli.opener_calls().empty());
}

// In BadFourthOrder the range starts at order 2, so orders 2 and 3 become receipts 1 and 2, and
// order 4 fails as receipt 3. The two SaveTo cases read the sample file, since the folder matters
// only when there is a receipt to save; the bytes written for them serve at most as the file that
// is wrongly named as a folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingRunTest,
    ::testing::Values(
        FailingCase{"MissingFile", "[]", {"--save-to", "OUT", "FILE.missing"}, "orders.vendora.missing", {}},
        FailingCase{"NotUtf8", "[\"\xff\"]", {"--save-to", "OUT", "FILE"}, "cannot read", {}},
        FailingCase{"NotJson", "[{\"orderId\": 1,", {"--save-to", "OUT", "FILE"}, "cannot read", {}},
        FailingCase{"ByteOrderMark", "\xEF\xBB\xBF[]", {"--save-to", "OUT", "FILE"}, "cannot read", {}},
        FailingCase{"NotAList", "{\"orders\": []}", {"--save-to", "OUT", "FILE"}, "not a list of orders", {}},
        // The batch stops at the bad order; the receipts before it stay.
        FailingCase{"BadFourthOrder",
                    orders_with_fourth_missing_items(),
                    {"--save-to", "OUT", "FILE", "--order-number-from", "2"},
                    "order 4 in the file (receipt 3): ",
                    {"1.png", "2.png"}},
        FailingCase{"SaveToMissing",
                    "[]",
                    {"--save-to", "OUT/missing", sample_export().string()},
                    "cannot save receipts in ",
                    {}},
        FailingCase{
            "SaveToAFile", "[]", {"--save-to", "FILE", sample_export().string()}, "orders.vendora: not a folder", {}}),
    [](const ::testing::TestParamInfo<FailingCase>& param) { return std::string(param.param.name); });

TEST(FailingRun, BadOrderMessageNamesTheFault) {
    CliHarness cli;
    const fs::path file = cli.work() / "orders.vendora";
    write_text(file, orders_with_fourth_missing_items());
    // Without a range the order's place and the receipt number are the same, 4 and 4, unlike the
    // BadFourthOrder case above.
    ProcessResult r = cli.run({"--image-only", "--save-to", cli.work().string(), file.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("order 4 in the file (receipt 4): "), std::string::npos) << r.err;
    // The message must name the missing member, so that the operator can find it in the file.
    EXPECT_NE(r.err.find("items"), std::string::npos) << r.err;
}

TEST(FailingRun, SaveToMissingStopsAtTheFirstReceiptAndLeavesNoBands) {
    CliHarness cli;
    const fs::path nowhere = cli.work() / "nowhere";
    ProcessResult r = cli.run({"--image-only", "--save-to", nowhere.string(), sample_export().string()});
    EXPECT_EQ(r.status, 1);
    // The folder is at fault, not the order, and it is found before any
    // receipt is made.
    EXPECT_EQ(r.err, "cli: error: cannot save receipts in " + nowhere.string() + ": No such file or directory\n");
    // The program reports the missing folder and must not create it.
    EXPECT_FALSE(fs::exists(nowhere));
    // The first receipt's bands were written into the process's working
    // folder, which went with it: only the batch save directory is left.
    EXPECT_EQ(cli.save_dirs().size(), 1u);
    // Counts everything in TEMP_PATH, hidden entries included, so a working folder left behind
    // would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(cli.env().temp_path()), fs::directory_iterator{}), 1);
}

TEST(CliBatch, NamesPlantedInTempPathCannotReachTheBands) {
    CliHarness cli;
    // Another user's leftovers at the band names of a shared TEMP_PATH: a
    // folder, and a link to a picture of their choosing.
    fs::create_directories(cli.env().temp_path() / "2-head.png");
    // The picture lies outside TEMP_PATH and is reached only through the link. If it were used as
    // a band, receipt 1 would no longer match its reference below.
    const fs::path foreign = cli.work() / "foreign.png";
    write_png(foreign.string(), RgbImage(580, 40, 0, 0, 0));
    // The planted names carry the receipt numbers 1 and 2. Starting at order 9 of ten gives
    // exactly these two receipts, so both names would be met.
    fs::create_symlink(foreign, cli.env().temp_path() / "1-body.png");
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    ProcessResult r =
        cli.run({"--image-only", "--save-to", out.string(), sample_export().string(), "--order-number-from", "9"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(png_names(out), numbered_pngs(2));
    const fs::path ref = cli.work() / "ref";
    EXPECT_TRUE(same_image(read_png((out / "1.png").string()), reference_receipt(sample_export(), 9, 1, ref)));
    EXPECT_TRUE(same_image(read_png((out / "2.png").string()), reference_receipt(sample_export(), 10, 2, ref)));
    // The planted folder must still be there: the program may neither replace nor remove what it
    // did not make.
    EXPECT_TRUE(fs::is_directory(cli.env().temp_path() / "2-head.png"));
}

TEST(FailingRun, MalformedUsbIdsStopTheFirstPrintAfterItsImage) {
    CliHarness cli;
    cli.write_settings(settings_text("", "not-hex", "0x2016"));
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    // No --image-only here, so the run goes on to the printer after saving each image.
    ProcessResult r = cli.run({"--save-to", out.string(), sample_export().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cli: error: Vendor ID and Product ID must be in hexadecimal format\n");
    // The first receipt is saved before its print fails, and the second is never begun.
    EXPECT_EQ(png_names(out), numbered_pngs(1));
}

// Faults that are not an order's are reported as what they are.
TEST(FailingRun, SettingsAndFolderFaultsAreNotBlamedOnAnOrder) {
    CliHarness cli;
    // The value refers to another key of the settings, and no such key exists. The fault shows
    // only when network_ip is read for printing.
    cli.write_settings("[printer]\nnetwork_ip = %(nowhere)s\n");
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    ProcessResult r = cli.run({"--save-to", out.string(), sample_export().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cli: error: cannot read network_ip in section [printer]: it refers to the missing key nowhere\n");

    // Without the write permission the folder can still be listed and entered, but no file can be
    // created in it.
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
    ProcessOptions opts;
    // Permission bits do not bind root, so the run has to ask for them to apply.
    opts.permissions_apply = true;
    ProcessResult unwritable = cli.run({"--image-only", "--save-to", out.string(), sample_export().string()}, opts);
    // Given back before the checks, because the contents of a folder without write permission
    // cannot be deleted afterwards.
    fs::permissions(out, fs::perms::owner_all);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "cli: error: cannot save receipts in " + out.string() + ": Permission denied\n");
}

// Output that cannot be written is a failure, not a success.
TEST(FailingRun, StandardOutputThatCannotBeWrittenEndsWithStatusOne) {
    CliHarness cli;
    ProcessOptions opts;
    // Every write to this Linux device fails as if the disk were full. With buffered output the
    // failure may show only when the buffer is flushed, so the program has to look at that result
    // too.
    opts.stdout_file = "/dev/full";
    for (const char* option : {"--version", "--help"}) {
        ProcessResult r = cli.run({option}, opts);
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, "cli: error: cannot write to standard output: No space left on device\n") << option;
    }
}

// A fresh account has no ~/.config yet: the first start makes it, owner-only,
// with the default Settings file, whatever the command line asks.
TEST(CliBatch, FirstStartOnAFreshAccountMakesTheSettingsFolder) {
    for (const char* option : {"--version", "--help"}) {
        // A new harness for each option, because the first start already makes the folder and the
        // second would no longer be a first one.
        CliHarness cli;
        const fs::path folder = cli.env().settings_file().parent_path();
        fs::remove_all(folder);
        ProcessResult r = cli.run({option}, {});
        EXPECT_EQ(r.status, 0) << option << ": " << r.err;
        // The permissions are compared as a whole, so any right for group or others fails the
        // test.
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << option;
        EXPECT_NE(slurp(cli.env().settings_file()).find("[printer]"), std::string::npos) << option;
    }
}

// A TEMP folder whose name holds "%" is no reason not to start.
TEST(CliBatch, TempWithAPercentSignStarts) {
    CliHarness cli;
    const fs::path temp = cli.work() / "50%";
    fs::create_directories(temp);
    ProcessOptions opts;
    // TEMP is the folder of the log file and is separate from TEMP_PATH, which holds the receipts
    // and bands.
    opts.env = {{"TEMP", temp.string()}};
    ProcessResult r = cli.run({"--version"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // The log file under the exact name shows that "%" was taken literally and not as the start of
    // a reference.
    EXPECT_TRUE(fs::exists(temp / "tallyslip.log"));
}

// The core library cannot start: status 1 before the command line is even
// looked at, so --version fails too.
struct SpoiledStart {
    const char* name;
    const char* variable;  // set to a path inside the test's work folder
    const char* target;
    // When true, a plain file is put at the target. No folder can then be made there or below it,
    // which is what spoils the start.
    bool target_is_file;
};

void PrintTo(const SpoiledStart& r, std::ostream* os) { *os << r.name; }

class FailingStart : public ::testing::TestWithParam<SpoiledStart> {};

TEST_P(FailingStart, EndsWithStatusOneBeforeParsing) {
    const SpoiledStart& c = GetParam();
    CliHarness cli;
    const fs::path target = cli.work() / c.target;
    if (c.target_is_file) write_text(target, "x");
    ProcessOptions opts;
    opts.env = {{c.variable, target.string()}};
    // --version is the simplest line that would otherwise succeed, so a status of 1 can only come
    // from the start.
    ProcessResult r = cli.run({"--version"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("cli: error: cannot start: ", 0), 0u) << r.err;
    // The message has to name the path at fault, since three different variables can lead to it.
    EXPECT_NE(r.err.find(target.string()), std::string::npos) << r.err;
}

// Each row blocks another folder needed at the start: the one for the settings under HOME, the
// batch directory under TEMP_PATH, and the log folder in TEMP.
INSTANTIATE_TEST_SUITE_P(Cases, FailingStart,
                         ::testing::Values(SpoiledStart{"HomeIsAFile", "HOME", "plain-file", true},
                                           SpoiledStart{"TempPathIsAFile", "TEMP_PATH", "plain-file", true},
                                           SpoiledStart{"LogFolderIsAFile", "TEMP", "plain-file", true}),
                         [](const ::testing::TestParamInfo<SpoiledStart>& param) {
                             return std::string(param.param.name);
                         });

// A Settings file that is there but cannot be read ends the run before
// anything else, and is not written over with defaults.
TEST(FailingStart, UnreadableSettingsEndTheRunAndStayAsTheyAre) {
    struct Case {
        const char* name;
        // The system's own text for the error, which must end the message.
        const char* reason;
        // Spoils the settings file at the given path, before the program is started.
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"no read permission", "Permission denied", [](const fs::path& p) { fs::permissions(p, fs::perms::none); }},
        {"link loop", "Too many levels of symbolic links",
         [](const fs::path& p) {
             // The real file is kept under another name, so that its bytes can still be compared
             // after the run.
             fs::rename(p, p.string() + ".real");
             // Two links that point at each other, so following either never reaches a file. The
             // targets are bare file names, which are resolved in the folder of the link.
             fs::create_symlink(p.filename().string() + ".loop", p);
             fs::create_symlink(p.filename(), p.string() + ".loop");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliHarness cli;
        const fs::path settings = cli.env().settings_file();
        // Read before the file is spoiled, since afterwards it cannot be opened.
        const std::string bytes = slurp(settings);
        c.plant(settings);
        ProcessOptions opts;
        opts.permissions_apply = true;
        ProcessResult r = cli.run({"--version"}, opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "cli: error: cannot start: cannot load the settings file " + settings.string() + ": " +
                             c.reason + "\n");
        // is_symlink looks at the link itself without following it, so it works on the loop as
        // well. There the bytes are in the renamed file, otherwise in the settings file.
        fs::path real = fs::is_symlink(settings) ? fs::path(settings.string() + ".real") : settings;
        // Makes the file readable again for the comparison. In the link case it does no harm.
        fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(slurp(real), bytes);
        // The link must still be a link and the plain file a plain file. Defaults written over
        // either would show here or in the bytes above.
        EXPECT_EQ(fs::is_symlink(settings), std::string(c.name) == "link loop");
    }
}

TEST(CliOutput, MissingTempPathIsCreatedWithItsParents) {
    CliHarness cli;
    // Neither "a" nor "b" exists yet, so the program has to make both levels.
    const fs::path deep = cli.work() / "a" / "b";
    ProcessOptions opts;
    opts.env = {{"TEMP_PATH", deep.string()}};
    ProcessResult r = cli.run({"--version"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::is_directory(deep));
    // The one entry is the batch save directory. Nothing else may remain there once the process
    // has ended.
    EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace tallyslip::testing
