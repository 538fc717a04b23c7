// The print module end to end: settings in a real Settings file, the log
// read back from the real log file, receipts printed on the real virtual
// printer over loopback, and USB printers on a fake bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "tallyslip/system/config.hpp"
#include "tallyslip/printer/print.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/startup.hpp"
#include "tallyslip/printer/usb.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "support/controlled_printer.hpp"
#include "printer/test_printing_support.hpp"
#include "support/expect_throw_msg.hpp"
#include "image/test_renderer_sample.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// A failure record: the message, then the failure's type and text on the
// line after it.
::testing::AssertionResult is_failure_record(const std::string& record, const std::string& prefix,
                                             const std::string& what, const std::string& type = {}) {
    // Only the first newline splits the record, so a message that itself held a line break would
    // end up partly in the trace half and fail the comparison below.
    auto nl = record.find('\n');
    if (nl == std::string::npos) return ::testing::AssertionFailure() << "no trace in: " << record;
    std::string head = record.substr(0, nl), trace = record.substr(nl + 1);
    if (head != prefix + what) return ::testing::AssertionFailure() << "record: " << head;
    // The trace has to read as a type name, then ": ", then the same text as the message, for
    // example "std::runtime_error: font file is missing". The strict size check demands at least
    // one character of type name, and it also keeps the subtraction in compare() from wrapping
    // round on a short trace.
    std::string want_tail = ": " + what;
    if (trace.size() <= want_tail.size() ||
        trace.compare(trace.size() - want_tail.size(), want_tail.size(), want_tail) != 0)
        return ::testing::AssertionFailure() << "trace: " << trace;
    std::string got_type = trace.substr(0, trace.size() - want_tail.size());
    if (!type.empty() && got_type != type) return ::testing::AssertionFailure() << "type: " << got_type;
    // This runs even when the caller named no type. Whatever stands before the text must still
    // look like a qualified C++ name, so a stray space or digit, as in an unreadable mangled name,
    // fails the record.
    if (got_type.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_:") != std::string::npos)
        return ::testing::AssertionFailure() << "type: " << got_type;
    return ::testing::AssertionSuccess();
}

// What reading this image throws, as the image module words it.
std::string read_png_error(const std::string& path) {
    // The wording is taken from a real read_png call at run time, so the tests that compare log
    // records with it keep working when the image module rewords its errors.
    return thrown_message([&] { read_png(path); });
}

// One text serves both ids: a bad vendor id and a bad product id are expected to give this same
// message.
const char* const HEX_ERROR = "Vendor ID and Product ID must be in hexadecimal format";
// Rows of paper that a cut adds below the printed content. A 4-row image therefore gives a page 94
// rows high, and an empty receipt one of 90.
const int CUT_FEED_ROWS = 90;

// The defaults describe a USB printer, since network_ip is empty. The ids match the device that
// FakeUsb lists: 0x1fc9 is 8137 and 0x2016 is 8214, the decimal forms that appear in the log.
struct PrinterSettings {
    std::string vendor_id = "0x1fc9";
    std::string product_id = "0x2016";
    std::string network_ip;
};

// Base for all the print tests. A test calls start() with its settings, prints through the public
// functions, then compares print_log() with the exact records it expects. start() may be called
// again within one test, and print_log() then covers just the latest run.
class PrintTest : public ::testing::Test {
protected:
    // Both hooks are set through free functions, outside the fixture object, so they are put back
    // here; otherwise a fake bus or a 300 ms time-out would carry over into the next test.
    void TearDown() override {
        test_hooks::set_usb_backend(nullptr);
        test_hooks::set_network_timeouts({});
    }

    // Writes the Settings file (network_ip only ever on loopback) and starts
    // the core afresh with a log file of its own.
    void start(const PrinterSettings& s) {
        // A new file name for each call, print-1.log, then print-2.log, so the table-driven tests
        // see the records of the current case alone.
        ++run_;
        log_file_ = env_.temp() / ("print-" + std::to_string(run_) + ".log");
        {
            // The inner scope closes the stream, which puts the settings on disk before start_core
            // runs.
            std::ofstream ini(env_.settings_file());
            ini << "[printer]\n"
                << "vendor_id = " << s.vendor_id << "\n"
                << "product_id = " << s.product_id << "\n"
                << "network_ip = " << s.network_ip << "\n\n"
                << "[general]\n"
                << "log_file = " << log_file_.string() << "\n";
        }
        // Several tests call start() in a loop within one process, so the state of the previous
        // case has to be dropped before the core comes up with the new settings.
        test_hooks::reset_core_state();
        start_core();
    }

    // The records of tallyslip.print after its two start-up records, the
    // lines of an attached failure kept with their record.
    std::vector<std::string> print_log() {
        // A record begins with a time stamp such as "2024-01-02 03:04:05,678 - ". A line without
        // one belongs to the record above it, which is how the trace lines of a failure are
        // recognised.
        static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (.*)$)");
        std::vector<std::string> records;
        std::istringstream in(read_text_file(log_file_));
        std::string line;
        // Remembers whether the latest stamped line came from tallyslip.print, so that the trace
        // lines of other loggers' records are dropped along with them.
        bool ours = false;
        while (std::getline(in, line)) {
            std::smatch m;
            if (std::regex_match(line, m, head)) {
                std::string rest = m[1];
                // rfind with position 0 is a starts-with test. The prefix is 26 characters long,
                // 15 for the logger name, 5 for the level and 3 for each separator, which is the
                // count that substr cuts off below; change the two together.
                ours = rest.rfind("tallyslip.print - ERROR - ", 0) == 0;
                if (ours) records.push_back(rest.substr(26));
            } else if (ours) {
                // Joined with a newline, the form that is_failure_record splits again.
                records.back() += "\n" + line;
            }
        }
        // A non-fatal check, because the ASSERT macros return void and cannot be used in a
        // function with a result. The size is therefore tested once more before the records are
        // indexed.
        EXPECT_GE(records.size(), 2u);
        if (records.size() >= 2) {
            EXPECT_EQ(records[0], "tallyslip.print Logger is initialized");
            EXPECT_EQ(records[1], "Log level is ERROR");
            // Without the two start-up records, a test lists just what its own calls logged, and
            // index 0 is the line naming the chosen printer.
            records.erase(records.begin(), records.begin() + 2);
        }
        return records;
    }

    IsolatedEnv env_;
    // As a member it is in force before SetUp and the test body run, and stays so until the
    // fixture is destroyed.
    ScopedEnv loopback_only_{"TALLYSLIP_LOOPBACK_ONLY", "1"};
    // The file that print_log() reads. start() sets it; a test that brings the core up by itself
    // must set it too.
    std::filesystem::path log_file_;
    int run_ = 0;
};

// ---- choosing the printer ----

TEST_F(PrintTest, DefaultSettingsUseTheNetworkPrinterWithoutContactingIt) {
    // No Settings file: the default one is written, with the deployment's
    // network printer. get_printer makes the handle only; nothing is sent.
    test_hooks::reset_core_state();
    // start() is bypassed on purpose, as it would write a Settings file and there would be no
    // default to observe.
    start_core();
    auto printer = get_printer();
    // The expected address is read back from the settings rather than written out here, so the
    // test holds whatever the default is.
    std::string address = get_config_value("printer", "network_ip").value();
    EXPECT_EQ(printer->description(), "network printer at " + address);
    auto log_path = get_config_value("general", "log_file").value();
    // The log went to the default location this time, so print_log() has to be pointed at it.
    log_file_ = log_path;
    EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + address));
    printer->close();
}

// Each row goes through start(), get_printer() and close(), with nothing printed. The order of
// precedence it pins down is network_ip first, then USB by ids if both are given, then the default
// USB printer.
TEST_F(PrintTest, PrinterChoiceFollowsTheSettings) {
    struct Case {
        PrinterSettings settings;
        std::string handle;
        std::string logged;
    };
    // The handle shows ids as four lower-case hex digits, padded with zeros, while the log shows
    // them in decimal: "0x04B8" becomes 04b8 in one and 1208 in the other. The "0x" prefix is
    // optional and may be in either case, as may the digits.
    const Case cases[] = {
        // The network printer wins whatever the ids hold, and they are not parsed.
        {{"0x1fc9", "0x2016", "127.0.0.1"}, "network printer at 127.0.0.1", "Using network printer at 127.0.0.1"},
        {{"not hex", "0x2016", "127.0.0.1:9101"},
         "network printer at 127.0.0.1:9101",
         "Using network printer at 127.0.0.1:9101"},
        {{"", "", "127.0.0.1:9102"}, "network printer at 127.0.0.1:9102", "Using network printer at 127.0.0.1:9102"},
        // Passed on as stored: a malformed address fails only when printing.
        {{"", "", "127.0.0.1:x"}, "network printer at 127.0.0.1:x", "Using network printer at 127.0.0.1:x"},
        // USB by ids, written in decimal.
        {{"0x1fc9", "0x2016", ""},
         "USB printer 1fc9:2016",
         "Using USB Printer with Vendor ID: 8137 and Product ID: 8214"},
        {{"1fc9", "2016", ""}, "USB printer 1fc9:2016", "Using USB Printer with Vendor ID: 8137 and Product ID: 8214"},
        {{"0X1FC9", "0x2016", ""},
         "USB printer 1fc9:2016",
         "Using USB Printer with Vendor ID: 8137 and Product ID: 8214"},
        {{"0x04B8", "0X0e15", ""},
         "USB printer 04b8:0e15",
         "Using USB Printer with Vendor ID: 1208 and Product ID: 3605"},
        {{"0", "FFFF", ""}, "USB printer 0000:ffff", "Using USB Printer with Vendor ID: 0 and Product ID: 65535"},
        // Either id missing: the default USB printer, ids not parsed.
        {{"", "0x2016", ""}, "default USB printer", "Using default USB Printer"},
        {{"0x1fc9", "", ""}, "default USB printer", "Using default USB Printer"},
        {{"zz", "", ""}, "default USB printer", "Using default USB Printer"},
        {{"", "", ""}, "default USB printer", "Using default USB Printer"},
    };
    for (const Case& c : cases) {
        // A fresh start per row gives a fresh log, so exactly one record is expected each time.
        start(c.settings);
        auto printer = get_printer();
        EXPECT_EQ(printer->description(), c.handle);
        EXPECT_THAT(print_log(), ElementsAre(c.logged)) << c.handle;
        printer->close();
    }
}

// Bad ids are a configuration error and are thrown to the caller, unlike printing failures, which
// print_image and print_blocks log and swallow.
TEST_F(PrintTest, MalformedIdsReachTheCallerWithNothingLogged) {
    struct Case {
        const char* vendor;
        const char* product;
    };
    // Covers what lenient number parsers tend to let through: signs, underscores, a doubled or
    // bare prefix, an inner space, trailing letters. The last row has 17 hex digits, more than 64
    // bits can hold, and must give the same error rather than an overflow or a truncated id.
    const Case cases[] = {
        {"xyz", "0x2016"},   {"0x", "0x2016"},    {"0xg1", "0x2016"},  {"1fc9h", "0x2016"},
        {"-1fc9", "0x2016"}, {"+1fc9", "0x2016"}, {"1_fc9", "0x2016"}, {"0x0x1", "0x2016"},
        {"1fc9", "20 16"},   {"1fc9", "0x"},      {"1fc9", "x2016"},   {"123456789abcdef01", "1"},
    };
    for (const Case& c : cases) {
        // Both ids are filled in and network_ip is empty, the one combination in which the ids are
        // parsed at all.
        start({c.vendor, c.product, ""});
        // The unary plus turns each lambda into a plain function pointer, giving the braced list a
        // single element type. The image path does not exist, yet the id error is the one
        // expected, so the printer is chosen before the image is opened.
        for (auto call :
             {+[] { get_printer(); }, +[] { print_image("/nonexistent.png"); }, +[] { print_blocks({}); }}) {
            EXPECT_THROW_MSG(call(), std::invalid_argument, HEX_ERROR) << c.vendor << " / " << c.product;
        }
        // Not even the "Using ..." record is written, as the error comes before a printer has been
        // chosen.
        EXPECT_THAT(print_log(), ElementsAre()) << c.vendor << " / " << c.product;
    }
}

// ---- printing on the virtual printer ----

TEST_F(PrintTest, ReceiptPrintsPixelForPixelWithinTheLineWidth) {
    // Each virtual printer process counts its connections and pages from 1, which is why a test
    // with its own process can name page-0001.png outright.
    VirtualPrinterProcess vp;
    start({"0x1fc9", "0x2016", vp.address()});
    std::string receipt = create_full_image(sample_receipt_blocks());
    RgbImage image = read_png(receipt);
    // The receipt must be wider than the 576-dot page for this test to mean anything: at 580 it is
    // four pixels over.
    ASSERT_EQ(image.width, 580);

    print_image(receipt);

    // Waiting for the end of the connection comes first; the page file is read after the printer
    // has reported it.
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("connection 1 opened", "page-0001.png 576x" + std::to_string(image.height + CUT_FEED_ROWS),
                            MatchesRegex("connection 1 closed by the sender after [0-9]+ bytes")));
    RgbImage page = read_png((vp.out_dir() / "page-0001.png").string());
    // An empty result from page_differs means that no difference was found.
    EXPECT_EQ(page_differs(page, image), std::nullopt);
    EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + vp.address()));
    EXPECT_EQ(vp.stderr_text(), "");
}

TEST_F(PrintTest, SettingsAreReadAfreshForEveryPrint) {
    // Two printers, so that the page each one produces shows where each print went.
    VirtualPrinterProcess first, second;
    // Ids that do not parse are never looked at while network_ip is set.
    start({"not hex", "0x2016", first.address()});
    TempDir dir("print");
    std::string png = (dir.path() / "tiny.png").string();
    write_png(png, RgbImage(16, 4, 0, 0, 0));
    print_image(png);
    // The setting is changed with no restart of the core, so the second print reaches the other
    // printer only if the settings are looked up per call.
    set_config_value("printer", "network_ip", second.address());
    print_image(png);
    // Element 1 is the page line, between the opening and closing lines of the connection: 4 image
    // rows plus 90 of feed make 94.
    EXPECT_THAT(first.until_connection_end()[1], "page-0001.png 576x94");
    EXPECT_THAT(second.until_connection_end()[1], "page-0001.png 576x94");
    EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + first.address(),
                                         "Using network printer at " + second.address()));
}

// Runs the external zbarimg program through the shell and returns the decoded text with its
// trailing newline. If the program is not installed the command fails as well, and the result is
// the same "(no code found)".
std::string decode_qr(const std::filesystem::path& png) {
    std::string out = png.string() + ".txt";
    std::string cmd = "zbarimg --raw -q --nodbus '" + png.string() + "' > '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return "(no code found)";
    return read_text_file(out);
}

TEST_F(PrintTest, BlocksPrintInOrderWithOneCut) {
    VirtualPrinterProcess vp;
    start({"0x1fc9", "0x2016", vp.address()});
    // The first text block is told to save its image here, so that the test can compare the page
    // with the very image that was printed.
    const std::string band = (env_.temp_path() / "band.png").string();
    RgbImage picture(200, 30, 0, 0, 0);
    const std::string picture_path = (env_.temp_path() / "picture.png").string();
    write_png(picture_path, picture);
    const std::string url = "https://shop.vendora.example/orders/12345678901234567890";
    std::vector<std::string> imager_calls;
    // Wraps the real create_image and notes each call, which shows the order of the calls and that
    // a block without options passes an empty set.
    Imager imager = [&](const std::string& text, const Options& options) {
        imager_calls.push_back(text + " with " + std::to_string(options.size()) + " options");
        return create_image(text, options);
    };
    // The fields are type, text, imager, options and image path. The "barcode" block has a type
    // that print_blocks does not print: it is expected to be passed over without an error and
    // without taking up any rows, so it has no term in the height below.
    std::vector<Block> blocks = {
        Block{"text", "합계 22,500원", imager, Options{{"image_file_name", band}}, std::nullopt},
        Block{"barcode", "12345", {}, std::nullopt, std::nullopt},
        Block{"image", std::nullopt, {}, std::nullopt, picture_path},
        Block{"qr", url, {}, std::nullopt, std::nullopt},
        Block{"text", "no options", imager, std::nullopt, std::nullopt},
    };
    print_blocks(blocks);

    auto lines = vp.until_connection_end();
    // Opened, one page, closed. A cut after every block would have produced further page lines.
    ASSERT_EQ(lines.size(), 3u) << vp.transcript();
    EXPECT_THAT(imager_calls, ElementsAre("합계 22,500원 with 1 options", "no options with 0 options"));
    RgbImage text_band = read_png(band);
    // The last text block had no options, so its image went to the default name in the working
    // folder. The first block used a name of its own and did not get overwritten.
    RgbImage last_band = read_png((std::filesystem::path(working_folder()) / "tallyslip.png").string());
    // A version 4 code has 21 + 3 * 4 = 33 modules a side, and the quiet zone adds 4 on each side,
    // 41 in all. The version depends on how long the text is, so a longer or shorter url may call
    // for another number here.
    const int qr_side = (33 + 8) * QR_MODULE_SIZE;  // version 4 and the quiet zone
    const int height = text_band.height + picture.height + qr_side + last_band.height + CUT_FEED_ROWS;
    EXPECT_EQ(lines[1], "page-0001.png 576x" + std::to_string(height));

    RgbImage page = read_png((vp.out_dir() / "page-0001.png").string());
    // Copies whole rows at 3 bytes a pixel, giving a part as wide as the page so that it can be
    // compared or saved by itself.
    auto slice = [&](int top, int rows) {
        RgbImage part(page.width, rows);
        for (int y = 0; y < rows; ++y) std::copy_n(page.row(top + y), 3 * page.width, part.row(y));
        return part;
    };
    // From here top moves down the page in block order; each step adds the height of the part just
    // checked, so one wrong height shifts all later comparisons.
    int top = 0;
    EXPECT_EQ(page_differs(slice(top, text_band.height), text_band), std::nullopt);
    top += text_band.height;
    EXPECT_EQ(page_differs(slice(top, picture.height), picture), std::nullopt);
    top += picture.height;
    // The code is checked by decoding rather than by pixels, which leaves the choice of mask or
    // encoding open as long as the text comes back whole.
    write_png((env_.temp() / "qr-part.png").string(), slice(top, qr_side));
    EXPECT_EQ(decode_qr(env_.temp() / "qr-part.png"), url + "\n");
    top += qr_side;
    EXPECT_EQ(page_differs(slice(top, last_band.height), last_band), std::nullopt);
    EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + vp.address()));
}

// With no blocks there is still a cut, so the page consists of the 90 feed rows alone. The 9 bytes
// here include that cut; the same count in the held-receipt tests is made up of status requests.
TEST_F(PrintTest, EmptyBlockListCutsOnce) {
    VirtualPrinterProcess vp;
    start({"", "", vp.address()});
    print_blocks({});
    EXPECT_THAT(vp.until_connection_end(), ElementsAre("connection 1 opened", "page-0001.png 576x90",
                                                       "connection 1 closed by the sender after 9 bytes"));
    EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + vp.address()));
}

// Each case puts a good image first, a failing block second and a QR code third. A page of exactly
// 20 rows proves that the first block was printed and that neither the third block nor the cut
// followed.
TEST_F(PrintTest, FailingBlockStopsTheRestAndSkipsTheCut) {
    VirtualPrinterProcess vp;
    TempDir dir("blocks");
    const std::string first_path = (dir.path() / "first.png").string();
    RgbImage first(64, 20, 0, 0, 0);
    write_png(first_path, first);
    const std::string missing = (dir.path() / "missing.png").string();
    Imager failing = [](const std::string&, const Options&) -> std::string {
        throw std::runtime_error("font file is missing");
    };
    struct Case {
        Block second;
        std::string message;
        std::string type;  // empty: the image module's own
    };
    // The cases fail at different points: in the image reader, inside the imager, and in the
    // checks on a block's own fields. All must end the same way, as one logged failure. The
    // missing-file message is worked out while the table is built, so that file must not exist.
    const Case cases[] = {
        {Block{"image", std::nullopt, {}, std::nullopt, missing}, read_png_error(missing), ""},
        {Block{"text", "x", failing, std::nullopt, std::nullopt}, "font file is missing", "std::runtime_error"},
        {Block{std::nullopt, "x", {}, std::nullopt, std::nullopt}, "a receipt block has no type",
         "std::invalid_argument"},
        {Block{"text", "x", {}, std::nullopt, std::nullopt}, "a text block has no imager", "std::invalid_argument"},
        {Block{"text", std::nullopt, failing, std::nullopt, std::nullopt}, "a text block has no text",
         "std::invalid_argument"},
        {Block{"image", std::nullopt, {}, std::nullopt, std::nullopt}, "an image block has no image path",
         "std::invalid_argument"},
        {Block{"qr", "", {}, std::nullopt, std::nullopt}, "cannot print a QR code of the empty text",
         "std::invalid_argument"},
    };
    // One printer process serves every case, so its connection and page numbers run on from case
    // to case and are counted along here.
    int connection = 0, page = 0;
    for (const Case& c : cases) {
        start({"", "", vp.address()});
        // Counted after start(), when the core's own files are already open; any difference
        // afterwards is a descriptor that the print left behind.
        int fds = open_fd_count();
        std::vector<Block> blocks = {Block{"image", std::nullopt, {}, std::nullopt, first_path}, c.second,
                                     Block{"qr", "third", {}, std::nullopt, std::nullopt}};
        EXPECT_NO_THROW(print_blocks(blocks));
        EXPECT_EQ(open_fd_count(), fds);
        ++connection;
        ++page;
        char name[64];
        // Four digits with leading zeros, as the virtual printer names its files: page 3 is
        // page-0003-uncut.png.
        std::snprintf(name, sizeof name, "page-%04d-uncut.png", page);
        // Only the first block reached the paper, it was never cut, and the
        // connection was reset rather than closed, so nothing queued after
        // the failure could have followed.
        EXPECT_THAT(vp.until_connection_end(),
                    ElementsAre("connection " + std::to_string(connection) + " opened",
                                std::string(name) + " 576x20 (connection ended before a cut)",
                                MatchesRegex("connection [0-9]+ Connection reset by peer after [0-9]+ bytes")));
        EXPECT_EQ(page_differs(read_png((vp.out_dir() / name).string()), first), std::nullopt);
        auto log = print_log();
        // Fatal, because log[1] is read below.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "Using network printer at " + vp.address());
        EXPECT_TRUE(is_failure_record(log[1], "Failed to print blocks: ", c.message, c.type));
    }
}

// ---- asking the printer before the receipt ----

TEST_F(PrintTest, ReceiptIsHeldWhileThePrinterSaysItCannotPrint) {
    const std::string png = (env_.temp() / "r.png").string();
    RgbImage image(580, 40);
    // Row y starts with y + 10 black pixels, 10 in the first row and 49 in the last. No two rows
    // are alike, so a lost, repeated or swapped row shows up in the comparison.
    for (int y = 0; y < 40; ++y) std::fill_n(image.row(y), 3 * (y + 10), 0);
    write_png(png, image);
    using Outcome = PrintAttempt::Outcome;
    struct Case {
        const char* state;
        PrinterState reported;
        Outcome outcome;
    };
    // Low paper is a warning and still prints; the three states in which nothing could come out
    // hold the receipt back.
    const Case cases[] = {
        {"ready", PrinterState::Ready, Outcome::Printed},
        {"near-end", PrinterState::PaperNearEnd, Outcome::Printed},
        {"paper-out", PrinterState::PaperOut, Outcome::Held},
        {"cover-open", PrinterState::CoverOpen, Outcome::Held},
        {"off-line", PrinterState::Offline, Outcome::Held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // A new process per case, since the state is given on its command line. Connection numbers
        // therefore begin at 1 each time.
        VirtualPrinterProcess vp({"--status", c.state});
        start({"", "", vp.address()});
        PrintAttempt attempt = print_image_when_ready(png);
        EXPECT_EQ(attempt.outcome, c.outcome);
        EXPECT_EQ(attempt.status.state, c.reported);
        // Holding a receipt is an outcome of its own and not an error, so the failure text stays
        // empty for Held just as for Printed.
        EXPECT_EQ(attempt.failure, "");
        // The status requests and the receipt travel over the same connection: it is opened once
        // and closed once, with the page in between.
        if (c.outcome == Outcome::Printed) {
            EXPECT_THAT(vp.until_connection_end(),
                        ElementsAre("connection 1 opened", "page-0001.png 576x" + std::to_string(40 + CUT_FEED_ROWS),
                                    MatchesRegex("connection 1 closed by the sender after [0-9]+ bytes")));
            EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001.png").string()), image), std::nullopt);
        } else {
            // Nothing but the three status requests reached the printer.
            EXPECT_THAT(vp.until_connection_end(),
                        ElementsAre("connection 1 opened", "connection 1 closed by the sender after 9 bytes"));
            EXPECT_THAT(vp.page_files(), ElementsAre());
        }
        // A held receipt leaves the same single record as a printed one, with no failure logged.
        EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + vp.address()));
    }
}

// Follows one receipt over four connections: held on the first, two status checks on the second
// and third, printed on the fourth. The process is shared throughout, so every call has to be
// matched with its own connection number.
TEST_F(PrintTest, HeldReceiptPrintsOnceThePaperIsBack) {
    VirtualPrinterProcess vp({"--status", "paper-out"});
    start({"", "", vp.address()});
    const std::string png = (env_.temp() / "r.png").string();
    RgbImage image(300, 60, 0, 0, 0);
    write_png(png, image);

    // Matches a connection that carried status requests and nothing else: three requests of 3
    // bytes each, 9 bytes in all.
    const auto status_only = [&](int n) {
        const std::string c = "connection " + std::to_string(n);
        return ElementsAre(c + " opened", c + " closed by the sender after 9 bytes");
    };
    EXPECT_EQ(print_image_when_ready(png).outcome, PrintAttempt::Outcome::Held);
    EXPECT_THAT(vp.until_connection_end(), status_only(1));
    // Watching the printer while the receipt waits: nothing in the log.
    EXPECT_EQ(printer_status().state, PrinterState::PaperOut);
    EXPECT_THAT(vp.until_connection_end(), status_only(2));
    ::kill(vp.pid(), SIGUSR2);
    // The signal is handled by another process in its own time. Waiting for this line makes sure
    // that the new state is in force before the next query, which could otherwise still see the
    // paper out.
    EXPECT_EQ(vp.next_line(), "status: ready");
    EXPECT_EQ(printer_status().state, PrinterState::Ready);
    EXPECT_THAT(vp.until_connection_end(), status_only(3));
    PrintAttempt attempt = print_image_when_ready(png);
    EXPECT_EQ(attempt.outcome, PrintAttempt::Outcome::Printed);
    EXPECT_EQ(attempt.status.text(), "Printer ready");
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("connection 4 opened", "page-0001.png 576x" + std::to_string(60 + CUT_FEED_ROWS),
                            MatchesRegex("connection 4 closed by the sender after [0-9]+ bytes")));
    // One page in total: the receipt held earlier was not queued anywhere to come out as well.
    EXPECT_THAT(vp.page_files(), ElementsAre("page-0001.png"));
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001.png").string()), image), std::nullopt);
    // Two records for two print attempts; the two printer_status() calls in between added none.
    EXPECT_THAT(print_log(),
                ElementsAre("Using network printer at " + vp.address(), "Using network printer at " + vp.address()));
}

// ---- printing failures ----

class PrintFaults : public PrintTest {
protected:
    // Short time-outs keep the stall tests quick, and 300 ms is also the figure that their
    // expected messages quote. The receipt has to encode to well over 20000 bytes, the point at
    // which the stalling and dropping printers stop, or it would be delivered whole before the
    // fault set in.
    void SetUp() override {
        PrintTest::SetUp();
        test_hooks::set_network_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
        receipt_ = (env_.temp() / "receipt.png").string();
        write_png(receipt_, RgbImage(580, 1400, 0, 0, 0));
    }

    // print_image returns normally, leaves no descriptor open, and logs one
    // failure with its trace.
    void expect_logged_failure(const VirtualPrinterProcess& vp, const std::vector<std::string>& errors) {
        // Taken before the print and compared after it, so a connection left open on the failure
        // path is noticed.
        int fds = open_fd_count();
        EXPECT_NO_THROW(print_image(receipt_));
        EXPECT_EQ(open_fd_count(), fds);
        auto log = print_log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "Using network printer at " + vp.address());
        // One match is enough. Some faults reach the sender as one of several system errors,
        // depending on timing, and the caller lists each text it accepts.
        bool matched = false;
        for (const std::string& e : errors) {
            matched = matched || is_failure_record(log[1], "Failed to print image: " + receipt_ + ": ", e,
                                                   "tallyslip::PrinterError");
        }
        EXPECT_TRUE(matched) << log[1];
    }

    // Path of the image written in SetUp. It is also part of the log prefix, as print_image names
    // the file in its failure record.
    std::string receipt_;
};

TEST_F(PrintFaults, ConnectionRefused) {
    VirtualPrinterProcess vp({"--refuse"});
    start({"", "", vp.address()});
    expect_logged_failure(vp, {"cannot connect to the printer at " + vp.address() + ": Connection refused"});
}

TEST_F(PrintFaults, PrinterStallsMidReceipt) {
    VirtualPrinterProcess vp({"--stall-after", "20000"});
    start({"", "", vp.address()});
    // The connection itself succeeds here, so the failure comes from the time-out on sending.
    expect_logged_failure(vp, {"the printer at " + vp.address() + " took no data for 300 ms (stalled or off-line)"});
    // Waits for the stall line rather than for the end of the connection, as the last thing
    // expected of this printer is that it has stalled.
    EXPECT_THAT(vp.lines_until("connection 1 stalled"),
                ElementsAre("connection 1 opened", "connection 1 stalled after 20000 bytes"));
}

TEST_F(PrintFaults, PrinterDropsTheConnection) {
    VirtualPrinterProcess vp({"--drop-after", "20000"});
    start({"", "", vp.address()});
    // The sender learns of the drop on a later write, as a reset or as a broken pipe according to
    // when the write happens, so both are accepted.
    expect_logged_failure(vp, {"the printer at " + vp.address() + " closed the connection: Connection reset by peer",
                               "the printer at " + vp.address() + " closed the connection: Broken pipe"});
    auto lines = vp.until_connection_end();
    EXPECT_EQ(lines.back(), "connection 1 dropped after 20000 bytes");
}

TEST_F(PrintFaults, UnreadableImageIsAPrintingFailure) {
    VirtualPrinterProcess vp;
    start({"", "", vp.address()});
    const std::string bogus = (env_.temp() / "bogus.png").string();
    // The temporary stream is destroyed at the end of this statement, which writes the text out
    // before print_image opens the file.
    std::ofstream(bogus) << "not a png";
    int fds = open_fd_count();
    EXPECT_NO_THROW(print_image(bogus));
    EXPECT_EQ(open_fd_count(), fds);
    auto log = print_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Using network printer at " + vp.address());
    // The reader's own message names the file too, so the path appears twice in the record: once
    // in the prefix and once in the error.
    EXPECT_THAT(read_png_error(bogus), HasSubstr(bogus));
    // No type is passed, since the exception class belongs to the image module; the helper then
    // checks just that it looks like a type name.
    EXPECT_TRUE(is_failure_record(log[1], "Failed to print image: " + bogus + ": ", read_png_error(bogus)));
}

// A printer that stops reading mid-receipt for longer than the time-out and
// then reads on: the abandoned receipt must not reach it late (a reprint
// would make duplicates, or its tail would run into the next receipt).
TEST_F(PrintFaults, AnAbandonedReceiptNeverArrivesLateAndTheNextArrivesWhole) {
    ControlledPrinter printer;
    start({"", "", printer.address()});
    print_image(receipt_);  // connection 1: the receipt as a healthy printer gets it
    const ControlledPrinter::Connection whole = printer.wait_for_end(1);
    // This first connection is the yardstick for the other two, so it must have ended with an
    // orderly close.
    ASSERT_FALSE(whole.reset);

    printer.pause_after(2, 1000);
    EXPECT_NO_THROW(print_image(receipt_));
    // The failure is in the log now; whatever has reached the printer by
    // this point is all it may ever get of this receipt.
    const std::size_t delivered = printer.delivered(2);
    auto log = print_log();
    // Two "Using ..." records, one for each print so far, and then the failure at index 2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(
        is_failure_record(log[2], "Failed to print image: " + receipt_ + ": ",
                          "the printer at " + printer.address() + " took no data for 300 ms (stalled or off-line)",
                          "tallyslip::PrinterError"));
    printer.resume();
    const ControlledPrinter::Connection abandoned = printer.wait_for_end(2);
    // Equal to the earlier count, so nothing that was still queued came through once the printer
    // resumed.
    EXPECT_EQ(abandoned.bytes.size(), delivered);
    EXPECT_LT(abandoned.bytes.size(), whole.bytes.size());
    // An orderly TCP close would go on delivering queued data; a reset discards it. That is what
    // keeps the tail of the receipt from arriving late.
    EXPECT_TRUE(abandoned.reset);

    // The following receipt goes over a new connection and must match the first byte for byte,
    // with nothing of the abandoned one in front of it.
    print_image(receipt_);
    const ControlledPrinter::Connection next = printer.wait_for_end(3);
    EXPECT_EQ(next.bytes.size(), whole.bytes.size());
    EXPECT_TRUE(next.bytes == whole.bytes);
    // Three prints and one failure make four records.
    EXPECT_EQ(print_log().size(), 4u);
}

// A printer that reads slowly but steadily takes longer over a receipt than
// the time-out, which counts from the last progress, not from the start.
TEST_F(PrintFaults, ASlowButSteadyPrinterIsNotCutOff) {
    // Replaces the values from SetUp. At the rate set below, the whole receipt's size per second,
    // the print takes about 1000 ms, two and a half times 400 ms. Counting from the start would
    // thus fail the print, while counting from the last progress lets it finish.
    test_hooks::set_network_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(400)});
    ControlledPrinter printer;
    start({"", "", printer.address()});
    print_image(receipt_);
    const ControlledPrinter::Connection whole = printer.wait_for_end(1);

    // About two and a half time-outs' worth at this pace.
    printer.set_rate(whole.bytes.size());
    print_image(receipt_);
    const ControlledPrinter::Connection slow = printer.wait_for_end(2);
    EXPECT_EQ(slow.bytes.size(), whole.bytes.size());
    EXPECT_TRUE(slow.bytes == whole.bytes);
    EXPECT_FALSE(slow.reset);
    auto log = print_log();
    // One record per print and no failure after the slow one.
    ASSERT_EQ(log.size(), 2u) << log.back();
    EXPECT_EQ(log[1], "Using network printer at " + printer.address());
}

// A printer that never answers status requests, as many do, gets the
// receipt as print_image sends it, after the one unanswered request.
TEST_F(PrintFaults, SilentPrinterIsPrintedToAsBefore) {
    ControlledPrinter printer;
    start({"", "", printer.address()});
    print_image(receipt_);
    // What print_image alone sends, kept as the reference for the second connection.
    const ControlledPrinter::Connection plain = printer.wait_for_end(1);

    PrintAttempt attempt = print_image_when_ready(receipt_);
    EXPECT_EQ(attempt.outcome, PrintAttempt::Outcome::Printed);
    // Unknown does not hold the receipt. Holding needs a definite answer that the printer cannot
    // print, otherwise printers that do not report their state could not be used.
    EXPECT_EQ(attempt.status.state, PrinterState::Unknown);
    const ControlledPrinter::Connection asked = printer.wait_for_end(2);
    // A single request, where an answering printer gets three: after the first silence no more are
    // sent, so the wait is not repeated.
    Bytes expected = escpos::status_request(1);
    expected.insert(expected.end(), plain.bytes.begin(), plain.bytes.end());
    EXPECT_TRUE(asked.bytes == expected);
    EXPECT_FALSE(asked.reset);
    EXPECT_THAT(print_log(), ElementsAre("Using network printer at " + printer.address(),
                                         "Using network printer at " + printer.address()));
}

// The same fault seen in three ways: the attempt returns it as text, the log holds it as a failure
// record, and printer_status() throws it.
TEST_F(PrintFaults, UnreachablePrinterFailsTheAttemptAsPrintImageWould) {
    VirtualPrinterProcess vp({"--refuse"});
    start({"", "", vp.address()});
    const std::string refused = "cannot connect to the printer at " + vp.address() + ": Connection refused";
    int fds = open_fd_count();
    PrintAttempt attempt = print_image_when_ready(receipt_);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(attempt.outcome, PrintAttempt::Outcome::Failed);
    EXPECT_EQ(attempt.status.state, PrinterState::Unknown);
    EXPECT_EQ(attempt.failure, refused);
    // Called before the log is read, so the count of two records below also shows that this
    // failure was not logged.
    EXPECT_THROW_MSG(printer_status(), PrinterError, refused);
    auto log = print_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Using network printer at " + vp.address());
    EXPECT_TRUE(
        is_failure_record(log[1], "Failed to print image: " + receipt_ + ": ", refused, "tallyslip::PrinterError"));
}

// ---- USB on a fake bus ----

struct FakeUsb : UsbBackend {
    // One printer-class device whose ids equal the PrinterSettings defaults, at bus 1, device 4.
    // Its single endpoint is 0x02; the top bit of the address is clear, which makes it an OUT
    // endpoint, so there is no way to read from this printer.
    std::vector<UsbDeviceInfo> devices{
        UsbDeviceInfo{0x1fc9, 0x2016, 1, 4, {UsbInterfaceInfo{0, 0, USB_CLASS_PRINTER, {{0x02, 2}}}}}};
    // Kept in the bus and not in the handle, so that the tests can look at the data after the
    // handle is gone.
    Bytes received;
    // When set, releasing the interface throws this failure, which lets a print go through and
    // then fail on closing.
    std::optional<UsbFailure> release_fails;
    int closes = 0;

    struct Handle : UsbDeviceHandle {
        FakeUsb& bus;
        explicit Handle(FakeUsb& b) : bus(b) {}
        // Closing is counted on destruction, so a handle whose release threw still counts once it
        // is destroyed. The reference requires the bus to outlive its handles; the tests see to
        // that by keeping their own shared_ptr.
        ~Handle() override { ++bus.closes; }
        bool kernel_driver_active(int) override { return false; }
        void detach_kernel_driver(int) override {}
        void attach_kernel_driver(int) override {}
        void claim_interface(int) override {}
        void set_alt_setting(int, int) override {}
        // The text given here ends up at the end of the message that
        // FailingCloseIsAPrintingFailure expects.
        void release_interface(int) override {
            if (bus.release_fails) throw UsbError(*bus.release_fails, "I/O error");
        }
        // Takes everything in one go, so these tests do not cover partial writes.
        size_t bulk_write(std::uint8_t, const std::uint8_t* d, size_t n, unsigned) override {
            bus.received.insert(bus.received.end(), d, d + n);
            return n;
        }
        // Marks the test as failed, then throws a time-out so that the code under test still ends
        // in an ordinary way.
        size_t bulk_read(std::uint8_t, std::uint8_t*, size_t, unsigned) override {
            ADD_FAILURE() << "a device without a bulk IN endpoint is never read";
            throw UsbError(UsbFailure::Timeout, "nothing came");
        }
    };
    std::vector<UsbDeviceInfo> list_devices() override { return devices; }
    // Opens whatever it is asked for; picking the right device from the list is the job of the
    // code under test.
    std::unique_ptr<UsbDeviceHandle> open(const UsbDeviceInfo&) override { return std::make_unique<Handle>(*this); }
};

TEST_F(PrintTest, UsbPrinterReceivesTheReceipt) {
    auto bus = std::make_shared<FakeUsb>();
    // Installed before start(), and still in place after the core state is reset there.
    test_hooks::set_usb_backend(bus);
    start({"0x1fc9", "0x2016", ""});
    RgbImage image(580, 300);
    // Row y has y + 1 black pixels, so all 300 rows differ.
    for (int y = 0; y < 300; ++y) std::fill_n(image.row(y), 3 * (y + 1), 0);
    std::string png = (env_.temp_path() / "r.png").string();
    write_png(png, image);
    print_image(png);
    // The complete stream is initialize, raster image, cut. Comparing all of it also shows that
    // plain print_image asks for no status.
    Bytes expected = escpos::initialize();
    for (const Bytes& part : {escpos::raster_image(image), escpos::cut()}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(bus->received, expected);
    // Exactly one handle was opened and destroyed, so the device is free again after the print.
    EXPECT_EQ(bus->closes, 1);
    EXPECT_THAT(print_log(), ElementsAre("Using USB Printer with Vendor ID: 8137 and Product ID: 8214"));
}

TEST_F(PrintTest, UsbPrinterWithoutAWayBackIsPrintedTo) {
    auto bus = std::make_shared<FakeUsb>();
    test_hooks::set_usb_backend(bus);
    start({"0x1fc9", "0x2016", ""});
    std::string png = (env_.temp_path() / "r.png").string();
    write_png(png, RgbImage(16, 2, 0, 0, 0));
    PrintAttempt attempt = print_image_when_ready(png);
    EXPECT_EQ(attempt.outcome, PrintAttempt::Outcome::Printed);
    EXPECT_EQ(attempt.status.state, PrinterState::Unknown);
    // The request is still written although no answer can be read, and then the receipt follows as
    // usual; bulk_read would fail the test if it were called.
    Bytes expected = escpos::status_request(1);
    for (const Bytes& part : {escpos::initialize(), escpos::raster_image(RgbImage(16, 2, 0, 0, 0)), escpos::cut()}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(bus->received, expected);
    EXPECT_EQ(bus->closes, 1);
}

TEST_F(PrintTest, MissingUsbPrinterIsAPrintingFailure) {
    auto bus = std::make_shared<FakeUsb>();
    // Removes the default device, leaving a bus on which no printer can be found.
    bus->devices.clear();
    test_hooks::set_usb_backend(bus);
    // With the vendor id empty the default USB printer is chosen, and the search for it happens
    // later than get_printer(), when there is something to print.
    start({"", "0x2016", ""});
    EXPECT_NO_THROW(print_image("/nonexistent.png"));
    // A QR block needs no file, so this call does get as far as looking for the printer and fails
    // there instead.
    EXPECT_NO_THROW(print_blocks({Block{"qr", "x", {}, std::nullopt, std::nullopt}}));
    const std::string missing = "no USB printer is connected (no device has a printer-class interface)";
    auto log = print_log();
    // Two calls, each with its "Using ..." record followed by its failure.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "Using default USB Printer");
    // The image is read before the printer is looked for.
    EXPECT_TRUE(
        is_failure_record(log[1], "Failed to print image: /nonexistent.png: ", read_png_error("/nonexistent.png")));
    EXPECT_EQ(log[2], "Using default USB Printer");
    EXPECT_TRUE(is_failure_record(log[3], "Failed to print blocks: ", missing, "tallyslip::PrinterError"));
}

TEST_F(PrintTest, FailingCloseIsAPrintingFailure) {
    const std::string png = (env_.temp() / "r.png").string();
    write_png(png, RgbImage(8, 1, 255, 255, 255));
    // The ids and the bus position come from the device that FakeUsb lists; change them there and
    // this text changes too.
    const std::string release_error = "cannot release the USB printer 1fc9:2016 (bus 1, device 4): I/O error";
    struct Case {
        std::string prefix;
        std::function<void()> print;
    };
    const Case cases[] = {
        {"Failed to print blocks: ", [] { print_blocks({}); }},
        {"Failed to print image: " + png + ": ", [&] { print_image(png); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // A new bus per case, so that the received bytes and the count of closes start from
        // nothing.
        auto bus = std::make_shared<FakeUsb>();
        bus->release_fails = UsbFailure::Other;
        test_hooks::set_usb_backend(bus);
        start({"0x1fc9", "0x2016", ""});
        // An error on closing is logged like any other printing failure; the caller gets no
        // exception even though the paper has come out.
        EXPECT_NO_THROW(c.print());
        const Bytes cut = escpos::cut();
        // Fatal, because the check below steps back from the end by the length of the cut and
        // would leave the buffer if less had arrived.
        ASSERT_GE(bus->received.size(), cut.size());
        // Printed and cut before the close failed, and closed once.
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), bus->received.end() - static_cast<long>(cut.size())));
        EXPECT_EQ(bus->closes, 1);
        auto log = print_log();
        // Only the failed close is logged: one failure record in spite of the release error and
        // the destruction that follows it.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "Using USB Printer with Vendor ID: 8137 and Product ID: 8214");
        EXPECT_TRUE(is_failure_record(log[1], c.prefix, release_error));
    }
}

}  // namespace
