// cli runs that share a machine: two batches at once in one TEMP_PATH, a
// batch killed outright, and a batch stopped by Ctrl-C or SIGTERM while a
// slow printer is still taking its receipt.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "order/order_test_util.hpp"
#include "support/controlled_printer.hpp"
#include "cli/test_cli_support.hpp"
#include "printer/test_printing_support.hpp"

namespace tallyslip::testing {
namespace {

// An export file of `count` orders made from the sample's, each with a
// customer, order id and shop of its own batch, so that a band or QR code of
// the other batch shows on any receipt that picks it up.
fs::path batch_export(const fs::path& dir, const std::string& batch, int count) {
    const Value sample = load_order_file(sample_export().string());
    Array orders;
    for (int i = 0; i < count; ++i) {
        Value order = sample.as_array().at(static_cast<std::size_t>(i) % sample.as_array().size());
        const std::string tag = batch + "-" + std::to_string(i + 1);
        order = with(order, "/customer/name", Value("고객 " + tag));
        order = with(order, "/orderId", Value("order-" + tag));
        order = with(order, "/shop/shopUid", Value("shop-" + batch));
        orders.push_back(std::move(order));
    }
    const fs::path file = dir / (batch + ".vendora");
    write_text(file, to_json(Value(std::move(orders))));
    return file;
}

// Runs `runs` at the same time, each on a thread of its own.
void at_once(const std::vector<std::function<void()>>& runs) {
    std::vector<std::thread> threads;
    for (const auto& run : runs) threads.emplace_back(run);
    for (auto& t : threads) t.join();
}

// Whether the PNG files 1.png ... count.png of `got` equal those of `want`,
// pixel for pixel; the first difference otherwise.
::testing::AssertionResult same_receipts(const fs::path& got, const fs::path& want, int count) {
    for (int k = 1; k <= count; ++k) {
        const std::string name = std::to_string(k) + ".png";
        if (!fs::exists(got / name)) return ::testing::AssertionFailure() << got / name << " is missing";
        if (!same_image(read_png((got / name).string()), read_png((want / name).string())))
            return ::testing::AssertionFailure() << got / name << " differs from " << want / name;
    }
    return ::testing::AssertionSuccess();
}

// Folders and files under `dir` whose names mark them as temporary: the
// writers' hidden files and working folders.
std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.front() == '.' || name.rfind("tallyslip-work-", 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

std::vector<fs::path> working_folders(const fs::path& temp_path) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(temp_path)) {
        if (e.path().filename().string().rfind("tallyslip-work-", 0) == 0) found.push_back(e.path());
    }
    return found;
}

TEST(CliIsolation, TwoBatchesAtOnceInOneTempPathEachGiveWhatTheyGiveAlone) {
    constexpr int kOrders = 100;
    CliHarness cli;
    const fs::path a = batch_export(cli.work(), "A", kOrders), b = batch_export(cli.work(), "B", kOrders);
    auto run_into = [&](const fs::path& file, const fs::path& out) {
        fs::create_directories(out);
        return [&cli, file, out] {
            ProcessResult r = cli.run({"--image-only", file.string(), "--save-to", out.string()});
            EXPECT_EQ(r.status, 0) << r.err;
        };
    };
    run_into(a, cli.work() / "a-alone")();
    run_into(b, cli.work() / "b-alone")();
    at_once({run_into(a, cli.work() / "a"), run_into(b, cli.work() / "b")});
    EXPECT_EQ(png_names(cli.work() / "a"), numbered_pngs(kOrders));
    EXPECT_EQ(png_names(cli.work() / "b"), numbered_pngs(kOrders));
    EXPECT_TRUE(same_receipts(cli.work() / "a", cli.work() / "a-alone", kOrders));
    EXPECT_TRUE(same_receipts(cli.work() / "b", cli.work() / "b-alone", kOrders));
    EXPECT_FALSE(same_image(read_png((cli.work() / "a-alone" / "1.png").string()),
                            read_png((cli.work() / "b-alone" / "1.png").string())));
    EXPECT_TRUE(working_folders(cli.env().temp_path()).empty());
}

// Without --save-to both runs use the batch save directory of their start;
// two runs in the same second get two of them, and each printer gets exactly
// its own batch.
TEST(CliIsolation, TwoBatchesStartedTogetherPrintOnlyTheirOwnReceipts) {
    constexpr int kOrders = 12;
    CliHarness cli;
    const fs::path files[2] = {batch_export(cli.work(), "A", kOrders), batch_export(cli.work(), "B", kOrders)};
    VirtualPrinterProcess printers[2];
    // Same TEMP_PATH and log, a home (and so a printer) of each run's own.
    fs::path homes[2];
    for (int i = 0; i < 2; ++i) {
        homes[i] = cli.work() / ("home-" + std::to_string(i));
        fs::create_directories(homes[i] / ".config");
        write_text(homes[i] / ".config" / "tallyslip.ini", settings_text(printers[i].address()));
    }
    // The receipts each batch gives alone.
    fs::path alone[2];
    for (int i = 0; i < 2; ++i) {
        alone[i] = cli.work() / ("alone-" + std::to_string(i));
        fs::create_directories(alone[i]);
        ASSERT_EQ(cli.run({"--image-only", files[i].string(), "--save-to", alone[i].string()}).status, 0);
    }
    const auto before = cli.save_dirs().size();
    std::vector<std::function<void()>> runs;
    for (int i = 0; i < 2; ++i) {
        runs.push_back([&, i] {
            ProcessOptions opts;
            opts.env = {{"HOME", homes[i].string()}};
            ProcessResult r = cli.run({files[i].string()}, opts);
            EXPECT_EQ(r.status, 0) << r.err;
        });
    }
    at_once(runs);

    // Two new batch save directories, one holding each batch's receipts.
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(cli.env().temp_path())) {
        if (e.is_directory() && std::regex_match(e.path().filename().string(), std::regex("[0-9]{14}(-[0-9]+)?")) &&
            png_names(e.path()).size() == static_cast<std::size_t>(kOrders))
            dirs.push_back(e.path());
    }
    ASSERT_EQ(dirs.size(), 2u) << before;
    const bool first_is_a = same_receipts(dirs[0], alone[0], kOrders);
    EXPECT_TRUE(same_receipts(dirs[0], alone[first_is_a ? 0 : 1], kOrders));
    EXPECT_TRUE(same_receipts(dirs[1], alone[first_is_a ? 1 : 0], kOrders));

    // The printer numbers pages as it finishes them, and it works on several
    // connections at once; so each page must be one receipt of its own
    // batch, and together the pages are all of them.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("printer " + std::to_string(i));
        for (int k = 1; k <= kOrders; ++k) printers[i].until_connection_end();
        const std::vector<std::string> pages = printers[i].page_files();
        ASSERT_EQ(pages.size(), static_cast<std::size_t>(kOrders)) << printers[i].transcript();
        std::vector<RgbImage> receipts;
        for (int k = 1; k <= kOrders; ++k)
            receipts.push_back(read_png((alone[i] / (std::to_string(k) + ".png")).string()));
        std::vector<bool> printed(kOrders, false);
        for (const std::string& name : pages) {
            const RgbImage page = read_png((printers[i].out_dir() / name).string());
            int match = -1;
            for (int k = 0; k < kOrders && match < 0; ++k) {
                if (!printed[k] && !page_differs(page, receipts[k])) match = k;
            }
            EXPECT_GE(match, 0) << name << " is no receipt of this batch";
            if (match >= 0) printed[match] = true;
        }
    }
    EXPECT_TRUE(working_folders(cli.env().temp_path()).empty());
}

// A batch killed outright cannot remove its working folder; the next start
// does, but never the folder of a run still going.
TEST(CliIsolation, AKilledBatchLeavesAWorkingFolderThatTheNextStartRemoves) {
    CliHarness cli;
    ControlledPrinter printer;
    printer.pause_after(1, 1000);  // holds the batch in its first receipt
    cli.write_settings(settings_text(printer.address()));
    std::atomic<pid_t> pid{0};
    ProcessResult killed;
    std::thread batch([&] {
        ProcessOptions opts;
        opts.started = [&](pid_t p) { pid = p; };
        killed = cli.run({sample_export().string(), "--save-to", cli.work().string()}, opts);
    });
    printer.wait_for_bytes(1, 1000);
    const std::vector<fs::path> running = working_folders(cli.env().temp_path());
    ASSERT_EQ(running.size(), 1u);

    EXPECT_EQ(cli.run({"--version"}).status, 0);
    EXPECT_TRUE(fs::is_directory(running[0])) << "removed while its batch runs";

    ::kill(pid, SIGKILL);
    batch.join();
    EXPECT_EQ(killed.status, -1);
    EXPECT_TRUE(fs::is_directory(running[0]));

    EXPECT_EQ(cli.run({"--version"}).status, 0);
    EXPECT_FALSE(fs::exists(running[0]));
    EXPECT_TRUE(working_folders(cli.env().temp_path()).empty());
}

struct StopCase {
    const char* name;
    int signal_number;
    int status;
};

class StoppedBatch : public ::testing::TestWithParam<StopCase> {};

// Stopped mid-receipt on a printer reading slowly: the printer gets nothing
// more than what was under way within a second, the log says which receipt
// was cut short, and no temporary file stays behind.
TEST_P(StoppedBatch, AbortsThePrinterNamesTheReceiptAndCleansUp) {
    constexpr std::size_t kRate = 32 * 1024;  // bytes a second: a receipt takes a few seconds
    CliHarness cli;
    ControlledPrinter printer;
    printer.set_rate(kRate);
    cli.write_settings(settings_text(printer.address()));
    const fs::path out = cli.work() / "out";
    fs::create_directories(out);
    std::atomic<pid_t> pid{0};
    ProcessResult r;
    std::thread batch([&] {
        ProcessOptions opts;
        opts.started = [&](pid_t p) { pid = p; };
        r = cli.run({sample_export().string(), "--save-to", out.string(), "--order-number-from", "2"}, opts);
    });
    printer.wait_for_bytes(1, 8000);
    const std::size_t at_signal = printer.delivered(1);
    ::kill(pid, GetParam().signal_number);
    batch.join();
    const ControlledPrinter::Connection connection = printer.wait_for_end(1);

    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_TRUE(connection.reset);
    EXPECT_LE(connection.bytes.size(), at_signal + kRate) << "still printing a second after the signal";
    EXPECT_EQ(printer.received(2), 0u);
    const std::string log = slurp(cli.log_file());
    EXPECT_NE(log.find(std::string("tallyslip.print - ERROR - Batch interrupted by ") + GetParam().name +
                       " during receipt 1 of 9 (order 2 in the file); that receipt is incomplete and the rest were "
                       "not printed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(temporary_files(cli.env().temp_path()), std::vector<std::string>{});
    EXPECT_EQ(temporary_files(out), std::vector<std::string>{});
    EXPECT_EQ(png_names(out), numbered_pngs(1));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBatch,
                         ::testing::Values(StopCase{"SIGINT", SIGINT, 130}, StopCase{"SIGTERM", SIGTERM, 143}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tallyslip::testing
