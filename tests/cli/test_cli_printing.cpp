// cli printing a batch on paper: the real virtual printer on a loopback port
// stands in for the thermal printer, and its pages are compared with the
// receipt images of the same run.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/test_cli_support.hpp"
#include "printer/test_printing_support.hpp"

namespace tallyslip::testing {
namespace {

const fs::path five_orders() { return sample_dir() / "five.vendora"; }

TEST(CliPrinting, FiveOrdersGiveFivePagesInOrderMatchingTheReceipts) {
    CliHarness cli;
    VirtualPrinterProcess printer;
    cli.write_settings(settings_text(printer.address()));
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);

    ProcessResult r = cli.run({five_orders().string(), "--save-to", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(png_names(out), numbered_pngs(5));

    // One connection per receipt, each ending in one cut page.
    for (int k = 1; k <= 5; ++k) printer.until_connection_end();
    std::vector<std::string> pages;
    for (int k = 1; k <= 5; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%04d.png", k);
        pages.push_back(name);
    }
    ASSERT_EQ(printer.page_files(), pages) << printer.transcript();
    for (int k = 1; k <= 5; ++k) {
        RgbImage page = read_png((printer.out_dir() / pages[k - 1]).string());
        RgbImage receipt = read_png((out / (std::to_string(k) + ".png")).string());
        EXPECT_EQ(page.width, DEFAULT_LINE_WIDTH_DOTS);
        EXPECT_GE(page.height, receipt.height);
        auto diff = page_differs(page, receipt);
        EXPECT_FALSE(diff) << pages[k - 1] << " against receipt " << k << ": " << *diff;
    }
    EXPECT_EQ(count_occurrences(slurp(cli.log_file()), "Failed to print image: "), 0u);
}

// The pages prove the order: each receipt of the five differs from the others.
TEST(CliPrinting, TheFiveSampleReceiptsAreAllDifferent) {
    CliHarness cli;
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    ASSERT_EQ(cli.run({"--image-only", five_orders().string(), "--save-to", out.string()}).status, 0);
    std::vector<RgbImage> receipts;
    for (int k = 1; k <= 5; ++k) receipts.push_back(read_png((out / (std::to_string(k) + ".png")).string()));
    for (int a = 0; a < 5; ++a)
        for (int b = a + 1; b < 5; ++b) EXPECT_FALSE(same_image(receipts[a], receipts[b])) << a << " " << b;
}

// Ten receipts that do not print: each failure in the log names its
// receipt's file, one line on the error output says how many did not print
// and where the log is, and the run still ends with status 0.
TEST(CliPrinting, PrinterDownLogsOneFailurePerOrderAndFinishes) {
    CliHarness cli;  // its Settings point at a loopback port that refuses
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);

    ProcessResult r = cli.run({sample_export().string(), "--save-to", out.string()});
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cli: 10 of 10 receipts did not print; see the log file " + cli.log_file().string() + "\n");
    EXPECT_EQ(png_names(out), numbered_pngs(10));
    const std::string log = slurp(cli.log_file());
    EXPECT_EQ(count_occurrences(log, "Failed to print image: "), 10u) << log;
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(count_occurrences(log, "Failed to print image: " + (out / (std::to_string(k) + ".png")).string() +
                                             ": cannot connect to the printer at "),
                  1u)
            << k;
    }
}

// A run that fails before its first print leaves the printer untouched: the
// next good run's receipt arrives as the printer's first connection.
TEST(CliPrinting, SaveToMissingPrintsNothing) {
    CliHarness cli;
    VirtualPrinterProcess printer;
    cli.write_settings(settings_text(printer.address()));

    ProcessResult failed = cli.run({five_orders().string(), "--save-to", (cli.work() / "missing").string()});
    EXPECT_EQ(failed.status, 1);

    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    ProcessResult good = cli.run({five_orders().string(), "--save-to", out.string(), "--order-number-to", "1"});
    ASSERT_EQ(good.status, 0) << good.err;
    auto lines = printer.until_connection_end();
    EXPECT_EQ(lines.front(), "connection 1 opened") << printer.transcript();
    EXPECT_EQ(printer.page_files(), std::vector<std::string>{"page-0001.png"});
}

}  // namespace
}  // namespace tallyslip::testing
