// cli printing a batch on paper: the real virtual printer on a loopback port
// stands in for the thermal printer, and its pages are compared with the
// receipt images of the same run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/test_cli_support.hpp"
#include "printer/test_printing_support.hpp"
#include "tallyslip/order/order_file.hpp"
#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/printer/printer_lock.hpp"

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
// receipt and order, its file as a detail; one line on the error output
// says how many did not print, which, and where the log is; and the run
// still ends with status 0.
TEST(CliPrinting, PrinterDownLogsOneFailurePerOrderAndFinishes) {
    CliHarness cli;  // its Settings point at a loopback port that refuses
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);

    ProcessResult r = cli.run({sample_export().string(), "--save-to", out.string()});
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "cli: 10 of 10 receipts did not print (receipt 1 (order ORD-20240501-0001), receipt 2 (order "
              "4820193377), receipt 3 (order ORD-20240501-0003), receipt 4 (order ORD-20240501-0004), receipt 5 "
              "(order ORD-20240501-0005) and 5 more); see the log file " +
                  cli.log_file().string() + "\n");
    EXPECT_EQ(png_names(out), numbered_pngs(10));
    const std::string log = slurp(cli.log_file());
    EXPECT_EQ(count_occurrences(log, "Failed to print image: "), 10u) << log;
    const Value orders = load_order_file(sample_export().string());
    for (int k = 1; k <= 10; ++k) {
        const std::string line = "Failed to print image: " + receipt_label(k, orders.as_array()[k - 1]) +
                                 ": cannot connect to the printer at ";
        const std::size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << k << "\n" << log;
        const std::string file = " (file " + (out / (std::to_string(k) + ".png")).string() + ")";
        EXPECT_EQ(log.substr(log.find(file, at), file.size()), file) << k;
        EXPECT_EQ(count_occurrences(log, line), 1u) << k;
    }
}

// Two batches at once to a printer at a real printer's pace that serves one
// connection at a time, one of them with a receipt far larger than the
// network buffers: each waits for the other's receipt instead of timing out
// in the printer's queue, they take turns receipt by receipt, and every
// receipt comes out once, whole, in its batch's order. The printer is held
// busy until both have their first receipt ready, so that neither starts
// alone; from then on each prints for far longer than the other takes to
// make its next receipt.
TEST(CliPrinting, TwoBatchesAtOnceTakeTurnsAtThePrinter) {
    CliHarness cli;
    VirtualPrinterProcess printer({"--throttle", "25000", "--connections", "1"});
    cli.write_settings(settings_text(printer.address()));
    const Array five = load_order_file(five_orders().string()).as_array();
    // A long order: its receipt is some 150 KB of raster, which at this
    // pace keeps the printer busy longer than the no-progress limit.
    Value long_order = five.at(0);
    Array items;
    const Value& item = long_order.find("items")->as_array().at(0);
    for (int i = 0; i < 28; ++i) items.push_back(item);
    long_order.as_object().set("items", Value(std::move(items)));
    const fs::path long_export = cli.work() / "long.vendora";
    {
        Array two;
        two.push_back(long_order);
        two.push_back(five.at(4));
        std::ofstream(long_export) << to_json(Value(std::move(two)));
    }
    const fs::path out_a = cli.work() / "a", out_b = cli.work() / "b";
    fs::create_directories(out_a);
    fs::create_directories(out_b);

    ProcessResult a, b;
    std::optional<PrinterLock> busy(std::in_place, printer.address(), "the printer at " + printer.address());
    std::thread first([&] { a = cli.run({long_export.string(), "--save-to", out_a.string()}); });
    std::thread second([&] {
        b = cli.run({five_orders().string(), "--save-to", out_b.string(), "--order-number-to", "2"});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(out_a / "1.png") && fs::exists(out_b / "1.png")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    busy.reset();
    first.join();
    second.join();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.err + b.err, "");

    // Batch a's receipts, then batch b's.
    const std::vector<RgbImage> receipts = {read_png((out_a / "1.png").string()), read_png((out_a / "2.png").string()),
                                            read_png((out_b / "1.png").string()), read_png((out_b / "2.png").string())};
    EXPECT_GE(receipts[0].height * (receipts[0].width / 8), 150000);
    const std::vector<std::string> pages = printer.page_files_once(4);
    ASSERT_EQ(pages.size(), 4u) << printer.transcript();
    std::string printed;  // "a1b1a2b2": each page as its batch and receipt
    for (const std::string& name : pages) {
        const RgbImage page = read_png((printer.out_dir() / name).string());
        std::string found = "?";
        for (std::size_t r = 0; r < receipts.size() && found == "?"; ++r)
            if (!page_differs(page, receipts[r])) found = std::string(1, r < 2 ? 'a' : 'b') + std::to_string(r % 2 + 1);
        EXPECT_NE(found, "?") << name << " is none of the receipts";
        printed += found;
    }
    // Whichever batch the printer took first, the other had the next turn.
    EXPECT_TRUE(printed == "a1b1a2b2" || printed == "b1a1b2a2") << printed;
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
