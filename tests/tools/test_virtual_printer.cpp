// The virtual printer: its ESC/POS reader and paper in process, then the
// real program over loopback TCP, including the faults it can play.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <set>

#include "tallyslip/image/renderer.hpp"
#include "printer/test_printing_support.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/process_runner.hpp"
#include "tools/escpos_parser.hpp"
#include "tools/virtual_paper.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using namespace tallyslip::vprinter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Paper and reader together, collecting pages and reports.
struct Rig {
    // Declared before the paper and the parser, because the paper's callbacks push into these
    // lists and members are built in this order. The callbacks hold `this`, so a Rig has to stay
    // where it was built.
    std::vector<Page> pages;
    std::vector<std::string> reports;
    VirtualPaper paper;
    EscposParser parser;

    // The empty default means no font: text prints as plain boxes, whose rows can be counted
    // without a font file. The paper is 576 dots wide, which is 72 bytes of raster data a row.
    explicit Rig(std::string font = {})
        : paper(
              VirtualPaper::Options{576, std::move(font)}, [this](Page&& p) { pages.push_back(std::move(p)); },
              [this](const std::string& r) { reports.push_back(r); }),
          parser(paper) {}

    void feed(const Bytes& b) { parser.feed(b); }
    // The parser goes first, so that a command cut short is reported before the paper gives out
    // what it still holds as an uncut page. Tests look at pages and reports after this call.
    void end() {
        parser.finish();
        paper.end_of_stream();
    }
};

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text-like content: short dark strokes on white with grey edges, so that
// the threshold matters, and a dark last column to catch a missing crop.
RgbImage receipt_like(int width, int height, unsigned seed = 1) {
    RgbImage img(width, height);
    // The generator gives the same numbers for a seed on every platform, so the same arguments
    // give the same picture, and a test can build it again to compare.
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned v = rng() % 100;
            // Of the hundred values, 0 to 19 are black, 20 to 29 give greys 120 to 129, and the
            // rest are white. About a tenth of the dots thus lie near mid-scale, where a small
            // error in the threshold shows.
            std::uint8_t shade = v < 20 ? 0 : v < 30 ? static_cast<std::uint8_t>(100 + v) : 255;
            std::fill_n(img.row(y) + 3 * x, 3, shade);
        }
        std::fill_n(img.row(y) + 3 * (width - 1), 3, 0);
    }
    return img;
}

// The rows escpos::cut() leaves below the last print: three lines of 30, 90 in all. This holds
// only while the line spacing is the default; after ESC 3 50 the same cut feeds 150 rows.
const int CUT_FEED_ROWS = 3 * VirtualPaper::DEFAULT_LINE_SPACING;

TEST(VirtualPaper, RasterPageIsTheImageThresholdedAndCropped) {
    RgbImage img = receipt_like(580, 700);
    Rig rig;
    rig.feed(escpos::initialize() + escpos::raster_image(img) + escpos::cut());
    rig.end();
    ASSERT_EQ(rig.pages.size(), 1u);
    const Page& page = rig.pages[0];
    EXPECT_TRUE(page.cut);
    EXPECT_EQ(page.width, 576);
    EXPECT_EQ(page.height, 700 + CUT_FEED_ROWS);
    EXPECT_EQ(page_differs(page.to_image(), img), std::nullopt);
    EXPECT_THAT(rig.reports, ElementsAre());
}

TEST(VirtualPaper, PiecesOfAnySizeGiveTheSamePaper) {
    RgbImage img = receipt_like(300, 300, 7);
    Bytes stream = escpos::initialize() + text_bytes("Total 12,000\n") + escpos::raster_image(img) +
                   escpos::qr_code("https://shop.example/o/1", 4) + Bytes{0x1b, 'x'} + escpos::cut() +
                   escpos::raster_image(img) + escpos::cut();
    Rig whole;
    whole.feed(stream);
    whole.end();
    ASSERT_EQ(whole.pages.size(), 2u);

    std::mt19937 rng(3);
    // Zero stands for pieces of random size from 1 to 5000 bytes. Size 1 splits the commands at
    // each of their bytes, and 7 cuts across them at changing places.
    for (size_t piece : {size_t(1), size_t(7), size_t(0)}) {
        Rig rig;
        for (size_t at = 0; at < stream.size();) {
            size_t n = piece ? piece : 1 + rng() % 5000;
            n = std::min(n, stream.size() - at);
            rig.feed(Bytes(stream.begin() + at, stream.begin() + at + n));
            at += n;
        }
        rig.end();
        ASSERT_EQ(rig.pages.size(), 2u) << piece;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(rig.pages[i].height, whole.pages[i].height);
            EXPECT_EQ(rig.pages[i].dots, whole.pages[i].dots) << "piece " << piece << " page " << i;
        }
        // The reports carry byte offsets, so this also checks that the parser counts from the
        // start of the stream and not from the start of a piece.
        EXPECT_EQ(rig.reports, whole.reports);
    }
}

TEST(VirtualPaper, QrCodeIsARealCode) {
    TempDir dir("vpaper");
    const std::string url = "https://shop.vendora.example/orders/12345678901234567890";
    Rig rig;
    rig.feed(escpos::initialize() + escpos::qr_code(url, 5) + escpos::cut());
    rig.end();
    ASSERT_EQ(rig.pages.size(), 1u);
    // 57 bytes at level L need version 4: 33 modules and a quiet zone of 4.
    EXPECT_EQ(rig.pages[0].height, (33 + 8) * 5 + CUT_FEED_ROWS);
    std::string png = (dir.path() / "qr.png").string();
    write_png(png, rig.pages[0].to_image());
    // zbarimg is an independent reader and has to be installed where the test runs. With --raw it
    // prints the decoded data alone, ended by a newline, and its exit status is not zero when it
    // finds no code, which stops the test before the file is read.
    std::string cmd = "zbarimg --raw -q --nodbus '" + png + "' > '" + png + ".txt'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_text_file(png + ".txt"), url + "\n");
}

TEST(VirtualPaper, UnknownCommandsAreReportedAndSkipped) {
    // The length of an unknown command cannot be told, so the parser drops ESC x alone and reads
    // the 0x01 after it as a byte of its own: one piece here, two reports.
    Bytes stream = escpos::initialize() +                        // 0
                   Bytes{0x1b, 'x', 0x01} +                      // 2: unknown ESC x, then a stray control byte
                   Bytes{0x1d, '(', 'L', 2, 0, '0', '2'} +       // 5: graphics function, stepped over whole
                   Bytes{0x07} +                                 // 12: bell
                   Bytes{0x1d, 'Z'} +                            // 13
                   Bytes{0x1d, '(', 'k', 3, 0, '1', 'Z', 0} +    // 15: unknown QR function
                   Bytes{0x1d, 'V', 9} +                         // 23: unknown cut mode
                   Bytes{0x1b, 'a', 7} +                         // 26: bad alignment
                   Bytes{0x1d, 'v', '0', 0, 1, 0, 1, 0, 0xff} +  // 29: one row of 8 dots
                   Bytes{0x1b, '*', 0, 2, 0, 0xff, 0xff} +       // 38: old bit image
                   Bytes{0x1d, 'k', 2, '1', '2', 0} +            // 45: barcode
                   escpos::cut();                                // 51
    Rig rig;
    rig.feed(stream);
    rig.end();
    EXPECT_THAT(
        rig.reports,
        ElementsAre("at byte 2: unknown command ESC 'x' skipped", "at byte 4: control byte 0x01 skipped",
                    "at byte 5: GS ( 'L' function is not drawn; skipped", "at byte 12: control byte 0x07 skipped",
                    "at byte 13: unknown command GS 'Z' skipped", "at byte 15: QR function 'Z' skipped",
                    "at byte 23: cut mode 9 unknown; skipped", "at byte 26: alignment 7 is not 0, 1 or 2; ignored",
                    "at byte 38: ESC * bit image is not drawn; skipped", "at byte 45: barcode is not drawn; skipped"));
    ASSERT_EQ(rig.pages.size(), 1u);
    const Page& page = rig.pages[0];
    // The raster row is the only thing in the stream that marks the paper, so the page is one row
    // plus the cut's 90. A skipped command that fed or printed would change this height.
    EXPECT_EQ(page.height, 1 + CUT_FEED_ROWS);
    for (int x = 0; x < 10; ++x) EXPECT_EQ(page.black(x, 0), x < 8) << x;
}

TEST(VirtualPaper, StreamsEndingAnywhereNeverCrash) {
    RgbImage img = receipt_like(64, 20);
    // The bytes ea b0 80 are one character in UTF-8, so some of the prefixes tried below end in
    // the middle of it.
    Bytes stream = escpos::initialize() + text_bytes("A\xea\xb0\x80\n") + escpos::raster_image(img) +
                   escpos::qr_code("xyz", 3) + Bytes{0x1b, 'D', 8, 16, 0} + escpos::cut();
    // The bound is inclusive: the loop covers the empty stream and the full one as well as an end
    // after each byte between. The stream's single cut comes last, so no prefix may give more than
    // one page.
    for (size_t len = 0; len <= stream.size(); ++len) {
        Rig rig;
        rig.feed(Bytes(stream.begin(), stream.begin() + len));
        rig.end();
        ASSERT_LE(rig.pages.size(), 1u);
    }
    // Cut inside the raster data: the command is reported, never drawn in part.
    Rig rig;
    // Two bytes of initialize, five of text, the raster header of eight and 40 bytes of its data.
    // The raster command therefore starts at byte 7, and 8 + 40 = 48 of its bytes have come, as
    // the report must say.
    rig.feed(Bytes(stream.begin(), stream.begin() + 2 + 5 + 8 + 40));
    rig.end();
    EXPECT_THAT(rig.reports, ElementsAre("at byte 7: incomplete command 0x1d 'v' at the end of the stream (48 bytes)"));
    ASSERT_EQ(rig.pages.size(), 1u);
    EXPECT_FALSE(rig.pages[0].cut);  // the text line made it to the paper
}

TEST(VirtualPaper, OversizedCommandIsSkippedWithoutBuffering) {
    Rig rig;
    // Width and height are both 0xffff, which announces 65535 x 65535 = 4294836225 bytes of data,
    // over the parser's bound. The command is reported at its header, and the data is counted off
    // as it comes.
    rig.feed(Bytes{0x1d, 'v', '0', 0, 0xff, 0xff, 0xff, 0xff});
    // Ten million bytes, still far short of the announced length. A 0xff outside a command is
    // text, so if the skipping stopped too soon, it would print and the page list would not be
    // empty.
    for (int i = 0; i < 100; ++i) rig.feed(Bytes(100000, 0xff));
    rig.end();
    EXPECT_THAT(rig.reports, ElementsAre("at byte 0: GS v 0 raster image of 4294836225 bytes is too large; skipped"));
    EXPECT_TRUE(rig.pages.empty());
}

TEST(VirtualPaper, GarbageNeverCrashes) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 rng(seed);
        Rig rig;
        // Bias towards command bytes so that many commands start.
        for (int chunk = 0; chunk < 64; ++chunk) {
            Bytes b(1024);
            for (auto& x : b) {
                // Five of the sixteen values give ESC, GS, FS, DLE or a line feed; the other
                // eleven draw a fresh random byte, which may be a command byte too. Each seed
                // replays the same 65,536 bytes, so a failure can be repeated.
                unsigned r = rng() % 16;
                x = r == 0   ? 0x1b
                    : r == 1 ? 0x1d
                    : r == 2 ? 0x1c
                    : r == 3 ? 0x10
                    : r == 4 ? '\n'
                             : static_cast<std::uint8_t>(rng());
            }
            rig.feed(b);
        }
        rig.end();
        for (const Page& p : rig.pages) {
            EXPECT_EQ(p.width, 576);
            EXPECT_LE(p.height, VirtualPaper::MAX_PAGE_ROWS);
            EXPECT_EQ(p.dots.size(), static_cast<size_t>(p.width) * p.height);
        }
    }
}

TEST(VirtualPaper, TextLinesFollowAlignmentAndSpacing) {
    struct Case {
        std::uint8_t align;
        int left_min, left_max;
    };
    for (Case c : {Case{0, 0, 2}, Case{1, 240, 288}, Case{2, 480, 575}}) {
        Rig rig(default_font_path());
        rig.feed(escpos::initialize() + Bytes{0x1b, 'a', c.align} + text_bytes("TOTAL\n") + escpos::cut());
        rig.end();
        ASSERT_EQ(rig.pages.size(), 1u);
        const Page& p = rig.pages[0];
        // Start values that no dot can have: on a page without a black dot `left` stays at 576 and
        // fails the upper bound of each case.
        int left = p.width, right = -1;
        for (int y = 0; y < p.height; ++y) {
            for (int x = 0; x < p.width; ++x) {
                if (p.black(x, y)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        EXPECT_GE(left, c.left_min);
        EXPECT_LE(left, c.left_max);
        if (c.align == 1) {
            EXPECT_LE(std::abs(left - (p.width - 1 - right)), 4);
        }
        if (c.align == 2) {
            EXPECT_GE(right, 568);
        }
        // One text line (taller than the spacing) and the cut's feed.
        EXPECT_EQ(p.height, 35 + CUT_FEED_ROWS);
    }
    Rig blank;
    // Two lines of 30, then ESC 3 sets the spacing to 50 for the third line and for the cut's
    // three: 30 + 30 + 50 + 150 = 260 rows. The cut makes a page of them although nothing is
    // printed there.
    blank.feed(escpos::initialize() + Bytes{'\n', '\n', 0x1b, '3', 50, '\n'} + escpos::cut());
    blank.end();
    ASSERT_EQ(blank.pages.size(), 1u);
    EXPECT_EQ(blank.pages[0].height, 30 + 30 + 50 + 3 * 50);
}

TEST(VirtualPaper, ScaledRasterAndUncutPaper) {
    Rig rig;
    // 8 x 2 dots, double width and height.
    rig.feed(escpos::initialize() + Bytes{0x1d, 'v', '0', 3, 1, 0, 2, 0, 0x80, 0x01});
    rig.end();
    ASSERT_EQ(rig.pages.size(), 1u);
    const Page& p = rig.pages[0];
    EXPECT_FALSE(p.cut);
    EXPECT_EQ(p.height, 4);
    // The data byte 0x80 is the dot in column 0 of row 0, and 0x01 is column 7 of row 1. Doubled
    // both ways they cover columns 0-1 of rows 0-1 and columns 14-15 of rows 2-3; the white points
    // lie right beside these blocks.
    for (auto [x, y, black] : {std::tuple{0, 0, true},
                               {1, 1, true},
                               {2, 0, false},
                               {14, 2, true},
                               {15, 3, true},
                               {13, 3, false},
                               {0, 2, false}}) {
        EXPECT_EQ(p.black(x, y), black) << x << "," << y;
    }
    Rig nothing;
    nothing.feed(escpos::initialize() + Bytes{'\n'});
    nothing.end();
    EXPECT_TRUE(nothing.pages.empty());  // paper fed but never printed on
}

// A GS v 0 image `rows` tall and 576 dots wide whose row r has one dot, at
// column r % 576, and the dots of the page rows [from, from + count) of it.
Bytes diagonal_raster(int rows) {
    // The header gives the width as 72 bytes, 576 dots, and the height low byte first: 30000 rows
    // are 0x7530, sent as 0x30 0x75. With two bytes for the height, `rows` must not exceed 65535.
    Bytes b{0x1d, 'v', '0', 0, 72, 0, static_cast<std::uint8_t>(rows & 0xff), static_cast<std::uint8_t>(rows >> 8)};
    for (int r = 0; r < rows; ++r) {
        Bytes row(72, 0);
        // The highest bit is the leftmost dot. Row 579, for example, has its dot in column 3: byte
        // 0, value 0x80 >> 3 = 0x10. Taking r % 8 for the bit works because 576 is a multiple of
        // 8.
        row[(r % 576) / 8] = static_cast<std::uint8_t>(0x80 >> (r % 8));
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// What a page must hold when its top row is row `from` of the raster: 20000 puts the first dot in
// column 20000 % 576 = 416. Rows from `count` down to `height` stay white, and `count` must not be
// larger than `height`.
std::vector<std::uint8_t> diagonal_dots(int from, int count, int height) {
    std::vector<std::uint8_t> dots(static_cast<size_t>(height) * 576, 0);
    for (int r = 0; r < count; ++r) dots[static_cast<size_t>(r) * 576 + (from + r) % 576] = 1;
    return dots;
}

// ESC i cuts without the feed that escpos::cut() brings, so the page heights in the tests that use
// it are just the rows printed or fed.
const Bytes CUT_WITHOUT_FEED{0x1b, 'i'};

TEST(VirtualPaper, PaperLongerThanAPageGoesOnOnTheNextPage) {
    Rig rig;
    rig.feed(escpos::initialize() + diagonal_raster(30000) + CUT_WITHOUT_FEED);
    rig.end();
    ASSERT_EQ(rig.pages.size(), 2u);
    EXPECT_TRUE(rig.pages[0].continued);
    EXPECT_FALSE(rig.pages[0].cut);
    EXPECT_EQ(rig.pages[0].height, VirtualPaper::MAX_PAGE_ROWS);
    EXPECT_TRUE(rig.pages[0].dots == diagonal_dots(0, 20000, 20000));
    EXPECT_FALSE(rig.pages[1].continued);
    EXPECT_TRUE(rig.pages[1].cut);
    EXPECT_EQ(rig.pages[1].height, 10000);
    EXPECT_TRUE(rig.pages[1].dots == diagonal_dots(20000, 10000, 10000));
    EXPECT_THAT(rig.reports, ElementsAre());
}

TEST(VirtualPaper, BlankPaperPastThePageBoundIsReportedNotKept) {
    // 17 bytes: the widest line spacing and four feeds of 255 lines, 260,100
    // rows of blank paper.
    Bytes feeds = escpos::initialize() + Bytes{0x1b, '3', 255};
    for (int i = 0; i < 4; ++i) feeds = feeds + Bytes{0x1b, 'd', 255};
    ASSERT_EQ(feeds.size(), 17u);
    Rig rig;
    rig.feed(feeds);
    rig.end();
    EXPECT_TRUE(rig.pages.empty());
    // The 260,100 rows pass the bound of 20,000 thirteen times, with a report each time. The 100
    // rows left are blank too and give no page at the end. These reports come from the paper and
    // not from the parser, so no byte offset stands before them.
    EXPECT_EQ(rig.reports,
              std::vector<std::string>(13, "20000 rows of blank paper past the page bound; no page written"));

    // Printing after the feeds starts where the paper is; the cut gives the
    // rest of the paper as the page.
    Rig printed;
    printed.feed(feeds + diagonal_raster(8) + CUT_WITHOUT_FEED);
    printed.end();
    ASSERT_EQ(printed.pages.size(), 1u);
    EXPECT_EQ(printed.pages[0].height, 260100 - 13 * 20000 + 8);
    EXPECT_TRUE(printed.pages[0].dots == [] {
        std::vector<std::uint8_t> d(108 * 576, 0);
        for (int r = 0; r < 8; ++r) d[(100 + r) * 576 + r] = 1;
        return d;
    }());
}

TEST(VirtualPaper, TextWithoutLineFeedsIsPrintedAsTheLineBufferFills) {
    // Without a font every character is a box 12 dots wide, 48 to a line of
    // 30 rows; the line buffer prints every 4096 bytes, so 100,000 bytes are
    // 24 full buffers of 86 lines and 1,696 bytes of 36 lines: 2,100 lines.
    // A line never straddles two pages: 666 lines fill a page.
    Rig rig;
    rig.feed(escpos::initialize() + Bytes(100000, 'A') + CUT_WITHOUT_FEED);
    rig.end();
    std::vector<std::tuple<int, bool, bool>> pages;
    for (const Page& p : rig.pages) pages.emplace_back(p.height, p.continued, p.cut);
    EXPECT_THAT(pages, ElementsAre(std::tuple{19980, true, false}, std::tuple{19980, true, false},
                                   std::tuple{19980, true, false}, std::tuple{(2100 - 3 * 666) * 30, false, true}));
}

// ---- the program ----

std::unique_ptr<EscposPrinter> printer_at(const VirtualPrinterProcess& vp) {
    return std::make_unique<EscposPrinter>(std::make_unique<TcpTransport>(vp.address()));
}

// A receipt of 1,300 rows and its cut; the close is where the sender waits
// for the printer to take it all.
void print_and_close(EscposPrinter& p) {
    // The dots alone are 72 x 1300 = 93,600 bytes, far past the 1000 at which the faults below set
    // in. Socket buffers may take much of that, so a fault can surface in any of the three calls,
    // and tests put the whole sequence under one check.
    p.image(receipt_like(580, 1300));
    p.cut();
    p.close();
}

// One receipt on a connection of its own: the picture, a cut, the end.
void print_receipt(const VirtualPrinterProcess& vp, const RgbImage& image) {
    auto p = printer_at(vp);
    p->image(image);
    p->cut();
    p->close();
}

TEST(VirtualPrinterProgram, OnePagePerCutOverSuccessiveConnections) {
    IsolatedEnv env;
    VirtualPrinterProcess vp;
    RgbImage first = receipt_like(580, 600, 11), second = receipt_like(400, 40, 12);
    print_receipt(vp, first);
    EXPECT_THAT(
        vp.until_connection_end(),
        ElementsAre("connection 1 opened", "page-0001.png 576x690",
                    "connection 1 closed by the sender after " +
                        std::to_string(2 + escpos::raster_image(first).size() + escpos::cut().size()) + " bytes"));
    {
        auto p = printer_at(vp);
        p->image(second);
        p->cut();
        // A second cut right after the first gives a page of its own, blank and 90 rows high from
        // the feed. Page numbers run on from the first connection.
        p->cut();
        p->close();
    }
    auto lines = vp.until_connection_end();
    EXPECT_THAT(lines, ElementsAre("connection 2 opened", "page-0002.png 576x130", "page-0003.png 576x90",
                                   MatchesRegex("connection 2 closed by the sender after [0-9]+ bytes")));
    EXPECT_THAT(vp.page_files(), ElementsAre("page-0001.png", "page-0002.png", "page-0003.png"));
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001.png").string()), first), std::nullopt);
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0002.png").string()), second), std::nullopt);
    EXPECT_EQ(vp.stderr_text(), "");
}

TEST(VirtualPrinterProgram, PaperLeftWithoutACutIsMarkedUncut) {
    IsolatedEnv env;
    VirtualPrinterProcess vp;
    RgbImage img = receipt_like(100, 50);
    {
        auto p = printer_at(vp);
        p->image(img);
        p->close();
    }
    auto lines = vp.until_connection_end();
    EXPECT_THAT(lines, ElementsAre("connection 1 opened", "page-0001-uncut.png 576x50 (connection ended before a cut)",
                                   MatchesRegex("connection 1 closed by the sender after [0-9]+ bytes")));
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001-uncut.png").string()), img), std::nullopt);
}

TEST(VirtualPrinterProgram, UnknownCommandsGoToStandardError) {
    IsolatedEnv env;
    VirtualPrinterProcess vp;
    {
        TcpTransport t(vp.address());
        t.write(escpos::initialize() + Bytes{0x1b, 'x'} + escpos::cut());
        t.close();
    }
    vp.until_connection_end();
    EXPECT_EQ(vp.stderr_text(), "virtual-printer: connection 1: at byte 2: unknown command ESC 'x' skipped\n");
}

TEST(VirtualPrinterProgram, RefusingPrinter) {
    IsolatedEnv env;
    VirtualPrinterProcess vp({"--refuse"});
    // Building the transport makes no connection yet; the first write does, which is why only the
    // write is under the check.
    TcpTransport t(vp.address());
    EXPECT_THROW_MSG(t.write(escpos::initialize()), PrinterError,
                     "cannot connect to the printer at " + vp.address() + ": Connection refused");
}

class FastTimeouts : public ::testing::Test {
protected:
    void SetUp() override {
        test_hooks::set_network_timeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    }
    // The time-outs are a setting of the whole process. Without this reset, later tests in the
    // same run would go on with 300 ms and could fail on a busy machine.
    void TearDown() override { test_hooks::set_network_timeouts({}); }
    IsolatedEnv env;
};

TEST_F(FastTimeouts, StalledPrinterFailsTheWriteInsteadOfHanging) {
    VirtualPrinterProcess vp({"--stall-after", "1000", "--stall-seconds", "30"});
    // Counted after the printer process has started, so that the descriptors kept for it are in
    // both counts and only a connection left open can make a difference.
    int fds = open_fd_count();
    {
        auto p = printer_at(vp);
        ASSERT_THROW_MSG(print_and_close(*p), PrinterError,
                         "the printer at " + vp.address() + " took no data for 300 ms (stalled or off-line)");
        p->close();
    }
    EXPECT_EQ(open_fd_count(), fds);
    // The printer goes on stalling; the sender has given up and let go.
    EXPECT_THAT(vp.lines_until("connection 1 stalled"),
                ElementsAre("connection 1 opened", "connection 1 stalled after 1000 bytes"));
}

TEST_F(FastTimeouts, DroppedConnectionFailsTheWrite) {
    VirtualPrinterProcess vp({"--drop-after", "1000"});
    auto p = printer_at(vp);
    // A write that meets the reset itself gives the first text, and one made after it the second.
    // Which of them comes depends on timing, so both are accepted.
    EXPECT_THAT(thrown_message<PrinterError>([&] { print_and_close(*p); }),
                MatchesRegex("the printer at 127\\.0\\.0\\.1:[0-9]+ closed the connection: "
                             "(Connection reset by peer|Broken pipe)"));
    p->close();
    auto lines = vp.until_connection_end();
    EXPECT_EQ(lines.back(), "connection 1 dropped after 1000 bytes");
}

TEST(VirtualPrinterProgram, LongPaperIsWrittenAsSeveralPages) {
    IsolatedEnv env;
    VirtualPrinterProcess vp;
    {
        TcpTransport t(vp.address());
        t.write(escpos::initialize() + diagonal_raster(30000) + CUT_WITHOUT_FEED);
        t.close();
    }
    EXPECT_THAT(
        vp.until_connection_end(),
        ElementsAre("connection 1 opened",
                    "page-0001-continued.png 576x20000 (longer than 20000 rows: the paper goes on on the next page)",
                    "page-0002.png 576x10000", MatchesRegex("connection 1 closed by the sender after [0-9]+ bytes")));
    EXPECT_THAT(vp.page_files(), ElementsAre("page-0001-continued.png", "page-0002.png"));
}

// Another program's connection, which holds no printer lock of ours.
int foreign_connection(int port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started later: a child holding a copy
    // would keep the connection open after the test has closed it. The caller owns the returned
    // descriptor and has to close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot connect to the virtual printer");
    return fd;
}

TEST(VirtualPrinterProgram, AnIdleConnectionDoesNotHoldUpTheNext) {
    IsolatedEnv env;
    VirtualPrinterProcess vp;
    const int idle = foreign_connection(vp.port());
    const Bytes init = escpos::initialize();
    ASSERT_EQ(::send(idle, init.data(), init.size(), MSG_NOSIGNAL), static_cast<ssize_t>(init.size()));
    // Waiting for this line makes sure that the idle connection is number 1 before the receipt
    // opens number 2.
    EXPECT_EQ(vp.next_line(), "connection 1 opened");
    RgbImage img = receipt_like(580, 100, 5);
    print_receipt(vp, img);
    EXPECT_THAT(vp.lines_until("connection 2 closed"),
                ElementsAre("connection 2 opened", "page-0001.png 576x190",
                            MatchesRegex("connection 2 closed by the sender after [0-9]+ bytes")));
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001.png").string()), img), std::nullopt);
    ::close(idle);
    EXPECT_EQ(vp.next_line(), "connection 1 closed by the sender after 2 bytes");
}

TEST(VirtualPrinterProgram, AnIdleConnectionIsClosedAfterTheTimeOut) {
    IsolatedEnv env;
    VirtualPrinterProcess vp({"--idle-seconds", "1"});
    TcpTransport idle(vp.address());
    idle.write(escpos::initialize());
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("connection 1 opened", "connection 1 idle for 1 s, closed after 2 bytes"));
    idle.close();
}

// Options that change how the printer reads or runs, never the paper.
TEST(VirtualPrinterProgram, ThrottledOrBackgroundPrinterPrintsTheSamePaper) {
    const struct {
        std::vector<std::string> args;
        int policy;
    } cases[] = {
        {{"--throttle", "4000000"}, SCHED_OTHER},
        {{"--background"}, SCHED_IDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        VirtualPrinterProcess vp(c.args);
        EXPECT_EQ(::sched_getscheduler(vp.pid()), c.policy);
        RgbImage img = receipt_like(580, 300, 9);
        print_receipt(vp, img);
        EXPECT_THAT(vp.until_connection_end(),
                    ElementsAre("connection 1 opened", "page-0001.png 576x390",
                                MatchesRegex("connection 1 closed by the sender after [0-9]+ bytes")));
        EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001.png").string()), img), std::nullopt);
    }
}

TEST_F(FastTimeouts, PrinterReadingTooSlowlyFailsTheWrite) {
    // One byte a second: the sender sees no room for far longer than 300 ms.
    VirtualPrinterProcess vp({"--throttle", "1"});
    auto p = printer_at(vp);
    ASSERT_THROW_MSG(print_and_close(*p), PrinterError,
                     "the printer at " + vp.address() + " took no data for 300 ms (stalled or off-line)");
    p->close();
}

// ---- status and paper ----

// The printer's answer to DLE EOT n, or nothing within a short wait.
std::optional<std::uint8_t> ask(TcpTransport& t, std::uint8_t n) {
    t.write(escpos::status_request(n));
    std::uint8_t answer = 0;
    // Zero bytes read means that the 200 ms passed without an answer. The check that request 5
    // stays unanswered therefore spends the whole wait each time.
    if (t.read(std::span(&answer, 1), std::chrono::milliseconds(200)) == 0) return std::nullopt;
    return answer;
}

TEST(VirtualPrinterProgram, StatusRequestsAreAnsweredWithTheState) {
    using A = std::optional<std::uint8_t>;
    struct Case {
        const char* state;
        A printer, cause, error, paper;
    };
    // Every answer has bits 1 and 4 set; off-line is bit 3 of the first;
    // cover open, paper end stop and error bits 2, 5 and 6 of the second;
    // the paper sensor sets the pairs of bits 2-3 (near end) and 5-6 (end).
    const Case cases[] = {
        {"ready", 0x12, 0x12, 0x12, 0x12},     {"near-end", 0x12, 0x12, 0x12, 0x1e},
        {"paper-out", 0x1a, 0x32, 0x12, 0x7e}, {"cover-open", 0x1a, 0x16, 0x12, 0x12},
        {"off-line", 0x1a, 0x52, 0x52, 0x12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        VirtualPrinterProcess vp({"--status", c.state});
        TcpTransport t(vp.address());
        EXPECT_EQ(ask(t, 1), c.printer);
        EXPECT_EQ(ask(t, 2), c.cause);
        EXPECT_EQ(ask(t, 3), c.error);
        EXPECT_EQ(ask(t, 4), c.paper);
        EXPECT_EQ(ask(t, 5), std::nullopt);  // no such request: no answer
        t.close();
        vp.until_connection_end();
        EXPECT_EQ(vp.stderr_text(), "");
    }
}

// Paper that runs out at a cut: the next receipt is kept, not printed, and
// comes out whole once paper is back; status requests are answered meanwhile.
TEST(VirtualPrinterProgram, ReceiptSentWhileOutOfPaperPrintsOnceItIsBack) {
    IsolatedEnv env;
    VirtualPrinterProcess vp({"--paper-out-after", "1"});
    RgbImage first = receipt_like(580, 100, 21), second = receipt_like(580, 40, 22);
    print_receipt(vp, first);
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("connection 1 opened", "status: paper out", "page-0001.png 576x190",
                            MatchesRegex("connection 1 closed by the sender after [0-9]+ bytes")));
    // Small enough for the socket buffers: the sender is done with it.
    print_receipt(vp, second);
    EXPECT_THAT(vp.lines_until("connection 2 held"),
                ElementsAre("connection 2 opened", "connection 2 held: paper out"));
    {
        TcpTransport asking(vp.address());
        EXPECT_EQ(ask(asking, 4), 0x7e);
        asking.close();
    }
    // The three bytes are one DLE EOT request. It is served on a third connection while the second
    // is held, which shows that a held receipt does not block the program.
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("connection 3 opened", "connection 3 closed by the sender after 3 bytes"));
    EXPECT_THAT(vp.page_files(), ElementsAre("page-0001.png"));
    ::kill(vp.pid(), SIGUSR2);
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("status: ready", "connection 2 resumed", "page-0002.png 576x130",
                            MatchesRegex("connection 2 closed by the sender after [0-9]+ bytes")));
    EXPECT_THAT(vp.page_files(), ElementsAre("page-0001.png", "page-0002.png"));
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0002.png").string()), second), std::nullopt);
}

// A sender that gives up on a held receipt (a reset) has it dropped: nothing
// of it prints when paper is back, where its retry would print it twice.
TEST(VirtualPrinterProgram, ReceiptGivenUpWhileHeldNeverPrints) {
    IsolatedEnv env;
    VirtualPrinterProcess vp({"--status", "cover-open"});
    {
        TcpTransport abandoned(vp.address());
        abandoned.write(escpos::initialize() + escpos::raster_image(receipt_like(580, 40, 23)) + escpos::cut());
        // The reset must find the receipt held, so the test waits for that line before it aborts;
        // a reset sent earlier would exercise another case.
        EXPECT_THAT(vp.lines_until("connection 1 held"),
                    ElementsAre("connection 1 opened", "connection 1 held: cover open"));
        // abort() resets the connection where close() ends it in order. By that difference the
        // printer tells a sender that gave up from one that is done, such as the one in the test
        // above, whose held receipt still prints.
        abandoned.abort();
    }
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre(MatchesRegex("connection 1 reset by the sender while held after [0-9]+ bytes")));
    ::kill(vp.pid(), SIGUSR2);
    // In the test above a `resumed` line follows this one. Here the next line read has to be the
    // opening of connection 2, so a receipt that came back to life would fail the check.
    EXPECT_EQ(vp.next_line(), "status: ready");
    RgbImage next = receipt_like(580, 50, 24);
    print_receipt(vp, next);
    EXPECT_THAT(vp.until_connection_end(),
                ElementsAre("connection 2 opened", "page-0001.png 576x140",
                            MatchesRegex("connection 2 closed by the sender after [0-9]+ bytes")));
    EXPECT_THAT(vp.page_files(), ElementsAre("page-0001.png"));
    EXPECT_EQ(page_differs(read_png((vp.out_dir() / "page-0001.png").string()), next), std::nullopt);
    EXPECT_EQ(vp.stderr_text(), "");
}

// The help names every option and the signals, and so does the man page.
TEST(VirtualPrinterProgram, HelpAndManPageDescribeEveryOption) {
    ProcessOptions options;
    options.args = {"--help"};
    ProcessResult help = run_process(virtual_printer_program(), options);
    ASSERT_EQ(help.status, 0);
    const std::string man = read_text_file(VIRTUAL_PRINTER_MAN_PAGE);
    std::set<std::string> named;
    const std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it) {
        named.insert(it->str());
    }
    // Guards the loop below: if the pattern found nothing in the help, there would be no names to
    // look up and the test would pass without checking any.
    for (const char* expected : {"--status", "--paper-out-after", "--refuse", "--throttle"}) {
        EXPECT_TRUE(named.count(expected)) << expected;
    }
    for (const std::string& name : named) {
        // roff writes each hyphen as \-.
        std::string in_roff;
        for (char ch : name) in_roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_THAT(man, HasSubstr(in_roff)) << name << " is not in the man page";
    }
    for (const char* word : {"SIGUSR1", "SIGUSR2", "paper\\-out", "cover\\-open", "near\\-end", "off\\-line"}) {
        EXPECT_THAT(man, HasSubstr(word));
    }
    for (const char* word : {"SIGUSR1", "SIGUSR2", "paper-out", "cover-open", "near-end", "off-line"}) {
        EXPECT_THAT(help.out, HasSubstr(word));
    }
}

TEST(VirtualPrinterProgram, WrongArgumentsExitWithStatusTwo) {
    // Covered are a value that is no number, a port above 65535, an unknown option, two faults
    // that exclude each other, numbers out of range, an unknown state and an option without its
    // value. Each one is a separate run.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "x"},
                                          {"--port", "70000"},
                                          {"--bogus"},
                                          {"--stall-after", "1", "--drop-after", "1"},
                                          {"--throttle", "0"},
                                          {"--idle-seconds", "-1"},
                                          {"--status", "jammed"},
                                          {"--status"},
                                          {"--paper-out-after", "0"}}) {
        std::string cmd = virtual_printer_program().string();
        for (auto& a : args) cmd += " '" + a + "'";
        cmd += " > /dev/null 2>&1";
        int status = std::system(cmd.c_str());
        // std::system() returns a wait status and not the exit code, so WIFEXITED has to hold
        // before WEXITSTATUS means anything.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << cmd;
    }
}

}  // namespace
