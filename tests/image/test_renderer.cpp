/*
 * Checks how text, options and lists of blocks become PNG bands and stacked receipts by writing
 * real files, reading them back and comparing sizes and pixels. Control mostly runs from
 * create_image or create_full_image, which return the path they wrote, to read_png, and from there
 * to the crop, row and ink helpers. Many cases share the fixed names tallyslip.png, qr.png and
 * horizontal_line.png in the working folder, so a result has to be read before the next call
 * replaces it. Tests that write files create an IsolatedEnv first. The later cases cover the order
 * of failures, symlinks and the lock that serialises compositions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/image/font_render.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/qrcode.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "image/test_images_support.hpp"
#include "image/test_renderer_sample.hpp"

namespace fs = std::filesystem;
using namespace tallyslip;
using tallyslip::testing::IsolatedEnv;
using tallyslip::testing::thrown_message;
namespace t = tallyslip::testing;

namespace {

// Line heights of the receipt font: ascent + descent at 24 and 40 pixels.
constexpr int kSmallLine = 28 + 7;
// With the constant above this gives 35 and 59 rows. Expected heights below are built from these
// two, so another font file means changing them here and in the metrics test.
constexpr int kBigLine = 47 + 12;

// Band files live in the process's working folder.
std::string band_path(const IsolatedEnv&, const std::string& name) {
    // The environment argument is unnamed and not read; asking for it means a caller must have an
    // IsolatedEnv at hand before it can build a path.
    return (fs::path(working_folder()) / name).string();
}

// Goes through the file on purpose, so the PNG writer and reader are exercised too. Without
// image_file_name each call overwrites the same default file, which is harmless here because the
// pixels are in memory before the function returns.
RgbImage render(const std::string& text, Options options) { return read_png(create_image(text, options)); }

// The imager is create_image itself, so composing such a block writes a real band under the
// block's own options.
Block text_block(std::string text, Options options) {
    return Block{"text", std::move(text), create_image, std::move(options), std::nullopt};
}

// Leaves text, imager and options unset: the path alone must be enough for an image block.
Block image_block(std::string path) { return Block{"image", std::nullopt, {}, std::nullopt, std::move(path)}; }

// Carries no file name, so all blocks made here are drawn into the one fixed file qr.png.
Block qr_block(std::string text) { return Block{"qr", std::move(text), {}, std::nullopt, std::nullopt}; }

// A band whose every column has its own colour, so a paste offset shows.
RgbImage striped(int width, int height) {
    RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.row(y) + x * 3;
            // Red and green together hold the column number in base 251: column 300 gives 49 and
            // 1. One byte alone would repeat after 256 columns, and the widest band used here has
            // 1000.
            p[0] = static_cast<std::uint8_t>(x % 251);
            p[1] = static_cast<std::uint8_t>(x / 251);
            // Blue tells the rows apart, so a vertical shift shows as well.
            p[2] = static_cast<std::uint8_t>(100 + y);
        }
    }
    return image;
}

// A rule band is 20 rows high with five black rows, 8 to 12, and white around them. Checking the
// white rows too catches a neighbouring band that runs into the rule or a rule placed one row off.
void expect_rule_at(const RgbImage& image, int y) {
    for (int r = 0; r < 20; ++r) {
        const bool black = r >= 8 && r <= 12;
        EXPECT_TRUE(t::row_is(image, y + r, black ? 0 : 255, black ? 0 : 255, black ? 0 : 255))
            << "rule row " << r << " at y " << y;
    }
}

}  // namespace

// ---------------------------------------------------------------- fonts

TEST(Renderer, DefaultFontLiesBesideTheCoreLibrary) {
    const fs::path font = default_font_path();
    EXPECT_TRUE(font.is_absolute());
    // canonical() resolves symlinks and needs existing paths, so two spellings of the same folder
    // compare equal.
    EXPECT_EQ(fs::canonical(font.parent_path().parent_path()),
              fs::canonical(fs::path(TALLYSLIP_BINARY_DIR) / "tallyslip"));
    EXPECT_EQ(font.filename(), "NotoSansCJK-Regular.ttc");
    EXPECT_EQ(font.parent_path().filename(), "fonts");
    EXPECT_TRUE(fs::is_regular_file(font));
}

TEST(Renderer, FontMetricsAreWholePixelsOfFace0) {
    // Pins the literal numbers that the line height constants repeat; if this fails, the height
    // failures elsewhere most likely follow from it.
    const FontMetrics small = font_metrics(default_font_path(), DEFAULT_SMALL_FONT_SIZE);
    const FontMetrics big = font_metrics(default_font_path(), DEFAULT_BIG_FONT_SIZE);
    EXPECT_EQ(small.ascent, 28);
    EXPECT_EQ(small.descent, 7);
    EXPECT_EQ(big.ascent, 47);
    EXPECT_EQ(big.descent, 12);
}

// Lines are counted as line feeds plus one: the empty text is one line, two line feeds alone are
// three, and a trailing line feed adds a blank line. At size 12 the descent is 4, although half of
// the 7 at size 24 is 3.5, so heights cannot be had by truncating a scaled value.
TEST(Renderer, TextHeightIsLinesTimesAscentPlusDescent) {
    const struct {
        const char* text;
        int size;
        int height;
    } cases[] = {
        {"", 24, kSmallLine},
        {"a", 24, kSmallLine},
        {"성 함 : Kim", 40, kBigLine},
        {"a\n", 24, 2 * kSmallLine},
        {"\n\n", 24, 3 * kSmallLine},
        {"a\nb\nc", 40, 3 * kBigLine},
        {"a\nb\nc\n", 40, 4 * kBigLine},
        {"x", 12, 14 + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(estimate_text_height(c.text, default_font_path(), c.size), c.height);
    }
}

TEST(Renderer, MissingOrBrokenFontIsAnErrorNamingThePath) {
    IsolatedEnv env;
    const std::string missing = (env.root() / "fonts" / "NoSuchFont.ttc").string();
    const std::string broken = (env.root() / "broken.ttc").string();
    // An existing file with wrong content takes a different way to fail than a missing one, yet
    // both messages have to name the path.
    t::write_text_file(broken, "not a font at all");
    for (const std::string& font : {missing, broken}) {
        SCOPED_TRACE(font);
        EXPECT_THROW_MSG_HAS(estimate_text_height("a", font, 24), std::exception, font);
        EXPECT_THROW_MSG_HAS(create_image("a", {{"font_path", font}}), std::exception, font);
    }
    // The default output file must not appear, so the font has to be opened before anything is
    // written.
    EXPECT_FALSE(fs::exists(band_path(env, "tallyslip.png")));
    EXPECT_THROW_MSG(estimate_text_height("a", missing, 24), std::exception, "font file not found: " + missing);
}

// ---------------------------------------------------------------- text bands

TEST(Renderer, TextBandIsBandWidthAndEstimatedHeight) {
    IsolatedEnv env;
    const struct {
        const char* text;
        // Option numbers are passed as long long, hence this type and the LL suffixes throughout.
        long long size;
        int height;
    } cases[] = {
        {"", 24, kSmallLine},
        {" 성 함 : Kim\n 연락처 : 010-****-5678\n 확정일시 : 2024-05-01 12:00", 40, 3 * kBigLine},
        {"12", 40, kBigLine},
        {"last line\n", 24, 2 * kSmallLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const RgbImage band = render(c.text, {{"font_size", c.size}});
        // 580 is the width a band gets when no width option is given.
        EXPECT_EQ(band.width, 580);
        EXPECT_EQ(band.height, c.height);
    }
}

TEST(Renderer, EmptyTextGivesAWhiteBandOneLineHigh) {
    IsolatedEnv env;
    const RgbImage band = render("", {});
    EXPECT_EQ(band.width, 580);
    EXPECT_EQ(band.height, kSmallLine);
    EXPECT_TRUE(t::all_white(band));
}

TEST(Renderer, TrailingLineFeedAddsOneBlankLineBelowTheSameText) {
    IsolatedEnv env;
    const RgbImage plain = render("총액 : 22500원", {});
    const RgbImage with_feed = render("총액 : 22500원\n", {});
    ASSERT_EQ(with_feed.height, plain.height + kSmallLine);
    // Compares only the rows the two bands share; the added rows are checked for white next.
    EXPECT_EQ(t::crop(with_feed, 0, 0, 580, plain.height).pixels, plain.pixels);
    EXPECT_TRUE(t::all_white(t::crop(with_feed, 0, plain.height, 580, kSmallLine)));
    // Guards the comparison above: two bands without any glyphs would match as well.
    EXPECT_GT(t::ink(plain), 100);
}

TEST(Renderer, EachLineStartsAtTheLeftOneLineHeightBelowTheLast) {
    IsolatedEnv env;
    const RgbImage one = render("가나 abc", {{"font_size", 40LL}});
    const RgbImage two = render("가나 abc\n가나 abc", {{"font_size", 40LL}});
    ASSERT_EQ(two.height, 2 * kBigLine);
    // Both halves must equal the one-line band byte for byte, so neither the horizontal start nor
    // the baseline may depend on the line's index.
    EXPECT_EQ(t::crop(two, 0, 0, 580, kBigLine).pixels, one.pixels);
    EXPECT_EQ(t::crop(two, 0, kBigLine, 580, kBigLine).pixels, one.pixels);
}

TEST(Renderer, LongLineIsCutAtTheRightEdgeNeverWrapped) {
    IsolatedEnv env;
    std::string line;
    for (int i = 0; i < 60; ++i) line += "가";
    const RgbImage cut = render(line, {});
    // Sixty syllables of 22 pixels take 1320, so the whole line fits in 1500 and this band serves
    // as the uncut reference.
    const RgbImage wide = render(line, {{"width", 1500LL}});
    ASSERT_EQ(cut.width, 580);
    ASSERT_EQ(cut.height, kSmallLine);
    EXPECT_EQ(wide.height, kSmallLine);
    EXPECT_EQ(cut.pixels, t::crop(wide, 0, 0, 580, kSmallLine).pixels);
    // Ink in the last 20 columns shows that drawing goes on up to the edge. 26 syllables end at
    // 572, so the 27th is cut after 8 columns instead of being left out.
    EXPECT_GT(t::ink(t::crop(cut, 560, 0, 20, kSmallLine)), 20);
}

// With the option `wrap`, a line wider than the band goes on on the next
// line: at the last space before which it fits, else after the last
// character that fits. The band is what the broken text gives unwrapped.
TEST(Renderer, WrapBreaksLongLinesAtTheLastSpaceThatFitsElseAtACharacter) {
    IsolatedEnv env;
    std::string hangul60, hangul30;
    for (int i = 0; i < 60; ++i) hangul60 += "가";
    for (int i = 0; i < 30; ++i) hangul30 += "가";
    // At 24 pixels a Hangul syllable advances 22 pixels: 26 fit in 580.
    const auto syllables = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "가";
        return s;
    };
    // The space at a break is dropped, not carried to either line. Sixty syllables break into 26,
    // 26 and 8. With three leading spaces only 25 fit, because the spaces need more than the 8
    // pixels that 26 syllables leave free. At width 10 no syllable fits, so each line takes one
    // anyway; otherwise wrapping would make no progress.
    const struct {
        const char* name;
        std::string text;
        long long width;
        long long font_size;
        std::string broken;
    } cases[] = {
        {"lines that fit", "short\n\nlines", 580, 24, "short\n\nlines"},
        {"words", "  Fruit platter, extra large with seasonal berries and honey yogurt dip 12000원", 580, 24,
         "  Fruit platter, extra large with seasonal berries and\nhoney yogurt dip 12000원"},
        {"no space: at the last character", hangul60, 580, 24,
         syllables(26) + "\n" + syllables(26) + "\n" + syllables(8)},
        {"leading spaces are no place to break", "   " + hangul30, 580, 24,
         "   " + syllables(25) + "\n" + syllables(5)},
        {"a character wider than the band stands alone", "가나", 10, 24, "가\n나"},
        {"big type", " 성 함 : Kim Minseo Alexandra Park-Lee Jr.", 580, 40,
         " 성 함 : Kim Minseo Alexandra\nPark-Lee Jr."},
        {"each line on its own", "a\n" + hangul60 + "\nb", 580, 24,
         "a\n" + syllables(26) + "\n" + syllables(26) + "\n" + syllables(8) + "\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the broken text by itself first, so a failure here tells a wrong break from wrong
        // drawing below.
        EXPECT_EQ(wrap_text(c.text, static_cast<int>(c.width), default_font_path(), static_cast<int>(c.font_size)),
                  c.broken);
        // Wrapping inside create_image must give the same picture as drawing the already broken
        // text without the option.
        const RgbImage wrapped = render(c.text, {{"wrap", 1LL},
                                                 {"width", c.width},
                                                 {"font_size", c.font_size},
                                                 {"image_file_name", band_path(env, "wrapped.png")}});
        const RgbImage expected = render(
            c.broken,
            {{"width", c.width}, {"font_size", c.font_size}, {"image_file_name", band_path(env, "expected.png")}});
        EXPECT_EQ(wrapped.width, expected.width);
        EXPECT_EQ(wrapped.height, expected.height);
        // Compares inside EXPECT_TRUE so that a mismatch does not print two whole pixel buffers.
        EXPECT_TRUE(wrapped.pixels == expected.pixels);
    }
    // `wrap` 0 is no wrapping, and a given height stays the band's height.
    EXPECT_EQ(render(hangul60, {{"wrap", 0LL}}).height, kSmallLine);
    // Wrapped, this text needs three lines, or 105 rows, but the explicit height of 50 wins.
    EXPECT_EQ(render(hangul60, {{"wrap", 1LL}, {"height", 50LL}}).height, 50);
}

// 2.5 m of paper at most: a band or a receipt taller than that is refused
// before any of its pixels exist.
TEST(Renderer, NoBandOrReceiptIsTallerThanTwentyThousandRows) {
    IsolatedEnv env;
    const auto lines = [](int n) {
        std::string text;
        // Puts the line feed before all lines but the first, so n really is the line count; a
        // trailing one would add a line.
        for (int i = 0; i < n; ++i) text += (i ? "\n" : "") + std::string("line");
        return text;
    };
    // The largest line count that still fits: 571 times 35 is 19985, while 572 lines would need
    // 20020.
    EXPECT_EQ(render(lines(571), {}).height, 571 * kSmallLine);  // 19,985 rows
    const struct {
        const char* name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"text band", [&] { create_image(lines(572), {}); },
         "text of 572 lines needs a band 20020 pixels tall; a receipt is at most 20000 pixels (2.5 m of paper) tall"},
        {"wrapped text band",
         [&] {
             // No spaces, so lines break at characters: 625 lines for 30000 letters is 48 to a
             // line, and 625 times 35 is 21875. The limit therefore applies to the lines after
             // wrapping, not to the single line given.
             create_image(std::string(30000, 'x'), {{"wrap", 1LL}});
         },
         "text of 625 lines needs a band 21875 pixels tall; a receipt is at most 20000 pixels (2.5 m of paper) tall"},
        {"given height",
         [&] {
             create_image("a", {{"height", 20001LL}});
         },
         "text of 1 lines needs a band 20001 pixels tall; a receipt is at most 20000 pixels (2.5 m of paper) tall"},
        {"receipt",
         [&] {
             // Each band stays within the limit; only the sum does not: 19985 + 20 + 35 + 20 is
             // 20060. The rules count towards the height.
             create_full_image({text_block(lines(571), {{"image_file_name", band_path(env, "1.png")}}),
                                text_block("a", {{"image_file_name", band_path(env, "2.png")}})});
         },
         "the receipt would be " + std::to_string(571 * kSmallLine + 20 + kSmallLine + 20) +
             " pixels tall; a receipt is at most 20000 pixels (2.5 m of paper) tall"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the beginning is compared, so the message may go on after the expected part.
        EXPECT_EQ(thrown_message<std::length_error>(c.make).substr(0, c.error.size()), c.error);
    }
}

TEST(Renderer, TextIsAntiAliasedAndBlendedOntoTheBackground) {
    IsolatedEnv env;
    // Red on blue makes coverage readable: a pixel covered by a fraction a has red near 255a and
    // blue near 255(1 - a), so the two add up to 255 and green stays 0.
    const RgbImage band =
        render("가나다 Receipt",
               {{"bgcolor", std::string("#0000ff")}, {"font_color", std::string("#ff0000")}, {"font_size", 40LL}});
    bool blended = true;
    int full = 0, partial = 0;
    for (size_t i = 0; i < band.pixels.size(); i += 3) {
        const int r = band.pixels[i], g = band.pixels[i + 1], b = band.pixels[i + 2];
        // Allows a difference of 1 for rounding. The result is gathered in one flag so a fault
        // gives one failure rather than one for each pixel.
        blended = blended && g == 0 && std::abs(r + b - 255) <= 1;
        if (r == 255) ++full;
        if (r > 0 && r < 255) ++partial;
    }
    EXPECT_TRUE(blended);
    EXPECT_GT(full, 100);
    // Partly covered pixels must exist in number; plain black-and-white style drawing would pass
    // the sum check but fail here.
    EXPECT_GT(partial, 100);
}

TEST(Renderer, KoreanGlyphsAreDrawnNotMissingGlyphBoxes) {
    IsolatedEnv env;
    // Two code points the font has no glyph for both draw the same box.
    const RgbImage box = render("\u0378", {{"font_size", 40LL}});
    EXPECT_EQ(render("\u0379", {{"font_size", 40LL}}).pixels, box.pixels);
    EXPECT_GT(t::ink(box), 0);

    std::vector<RgbImage> seen;
    for (const char* syllable : {"성", "함", "연", "락", "처", "확", "정", "원", "잔", "액"}) {
        SCOPED_TRACE(syllable);
        RgbImage glyph = render(syllable, {{"font_size", 40LL}});
        EXPECT_GT(t::ink(glyph), 50);
        EXPECT_NE(glyph.pixels, box.pixels);
        // Comparing with all earlier syllables catches glyphs that differ from the box but are all
        // the same wrong shape.
        for (const auto& other : seen) EXPECT_NE(glyph.pixels, other.pixels);
        seen.push_back(std::move(glyph));
    }
}

TEST(Renderer, ColoursAreHexOrNames) {
    IsolatedEnv env;
    const RgbImage named = render("가", {{"bgcolor", std::string("black")}, {"font_color", std::string("White")}});
    const RgbImage hex = render("가", {{"bgcolor", std::string("#000000")}, {"font_color", std::string("#FFFFFF")}});
    const RgbImage shorthand = render("가", {{"bgcolor", std::string("#000")}, {"font_color", std::string("#fff")}});
    EXPECT_EQ(named.pixels, hex.pixels);
    EXPECT_EQ(shorthand.pixels, hex.pixels);
    // Row 0 lies above the ink, so it shows the plain background and proves that the colours were
    // not swapped.
    EXPECT_TRUE(t::row_is(hex, 0, 0, 0, 0));

    EXPECT_EQ(parse_colour("#1a2B3c"), (Rgb{0x1a, 0x2b, 0x3c}));
    EXPECT_EQ(parse_colour("orange"), (Rgb{255, 165, 0}));
    // Covers no digits, five and seven digits, a non-hex digit, a misspelt name and CSS function
    // syntax. The error has to quote the value as given, even when it is empty.
    for (const char* bad : {"", "#", "#12345", "#1234567", "#12345g", "blak", "rgb(0,0,0)"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW_MSG_HAS(create_image("a", {{"bgcolor", std::string(bad)}}), std::invalid_argument,
                             std::string("\"") + bad + "\"");
    }
}

TEST(Renderer, OptionsChooseSizeAndFileAndUnknownOnesAreIgnored) {
    IsolatedEnv env;
    const std::string file = band_path(env, "7-head.png");
    // Height 10 is less than the 35 rows the text needs, so a given height may cut the text. The
    // unknown key `mood` must neither fail nor change anything, and the return value is the path
    // as passed in.
    EXPECT_EQ(create_image("가", {{"image_file_name", file}, {"width", 200LL}, {"height", 10LL}, {"mood", 3LL}}), file);
    const RgbImage band = read_png(file);
    EXPECT_EQ(band.width, 200);
    EXPECT_EQ(band.height, 10);

    // Without a file name the band goes to tallyslip.png in the working folder.
    EXPECT_EQ(create_image("가"), band_path(env, "tallyslip.png"));
    EXPECT_EQ(read_png(band_path(env, "tallyslip.png")).height, kSmallLine);
}

TEST(Renderer, BadOptionValuesAreErrors) {
    IsolatedEnv env;
    // A number given as a string is refused rather than converted, even when it reads as "580".
    // Zero and negative sizes reach the range checks with their sign intact, as the message for -5
    // shows.
    const std::vector<std::pair<Options, std::string>> cases = {
        {{{"width", std::string("580")}}, "option width must be a whole number, not \"580\""},
        {{{"font_size", std::string("big")}}, "option font_size must be a whole number, not \"big\""},
        {{{"bgcolor", 255LL}}, "option bgcolor must be text, not 255"},
        {{{"width", 0LL}}, "image width must be between 1 and 1000000 pixels, not 0"},
        {{{"height", -5LL}}, "image height must be between 1 and 1000000 pixels, not -5"},
        {{{"font_size", 0LL}}, "font size must be a positive number of pixels, not 0"},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_THROW_MSG(create_image("a", options), std::invalid_argument, message);
    }
}

// ---------------------------------------------------------------- rule band

TEST(Renderer, RuleBandIsBlackOnRows8To12AcrossTheWholeWidth) {
    IsolatedEnv env;
    // The odd, narrow width shows that the rule follows its argument instead of the receipt width.
    // Both rounds write the same file, so the second also checks that the first is replaced.
    for (int width : {580, 37}) {
        SCOPED_TRACE(width);
        EXPECT_EQ(horizontal_separator(width), band_path(env, "horizontal_line.png"));
        const RgbImage rule = read_png(band_path(env, "horizontal_line.png"));
        ASSERT_EQ(rule.width, width);
        ASSERT_EQ(rule.height, 20);
        expect_rule_at(rule, 0);
    }
}

// ---------------------------------------------------------------- stacking

TEST(Renderer, BandsAreCentredWithTheFloorOfHalfTheDifference) {
    IsolatedEnv env;
    // Pairs of band width and left offset, floor((580 - width) / 2). Rounding towards zero would
    // differ only for odd negative differences: 583 gives -1.5 and must land on -2, and 581 gives
    // -0.5 and must land on -1. Offset -210 for width 1000 means that the first column shown is
    // column 210 of the band.
    const std::vector<std::pair<int, int>> widths = {{300, 140}, {301, 139}, {583, -2}, {580, 0},
                                                     {579, 0},   {581, -1},  {1, 289},  {1000, -210}};
    std::vector<Block> blocks;
    for (size_t i = 0; i < widths.size(); ++i) {
        const std::string file = band_path(env, "band" + std::to_string(i) + ".png");
        write_png(file, striped(widths[i].first, 3));
        blocks.push_back(image_block(file));
    }
    const RgbImage receipt = read_png(create_full_image(blocks));
    ASSERT_EQ(receipt.width, 580);
    // Eight bands of 3 rows, each with its 20-row rule, make 184 rows.
    ASSERT_EQ(receipt.height, static_cast<int>(widths.size()) * (3 + 20));
    int y = 0;
    for (const auto& [width, x] : widths) {
        SCOPED_TRACE(width);
        RgbImage expected(580, 3);
        for (int row = 0; row < 3; ++row) {
            for (int cx = 0; cx < 580; ++cx) {
                // Maps a receipt column back to the band's column. For width 583, receipt column 0
                // shows band column 2. Columns outside the band are skipped and keep the colour a
                // new RgbImage starts with.
                const int bx = cx - x;
                if (bx < 0 || bx >= width) continue;
                std::copy_n(striped(width, 3).row(row) + bx * 3, 3, expected.row(row) + cx * 3);
            }
        }
        EXPECT_EQ(t::crop(receipt, 0, y, 580, 3).pixels, expected.pixels);
        expect_rule_at(receipt, y + 3);
        // Moves past the 3 band rows and the 20 rule rows to the next band.
        y += 23;
    }
}

TEST(Renderer, EveryBlockIsFollowedByARuleAndAnUnknownTypeGivesARuleAlone) {
    IsolatedEnv env;
    const std::string file = band_path(env, "dot.png");
    write_png(file, RgbImage(580, 4, 9, 9, 9));
    // Only the image block adds rows of its own. The others have a foreign type, an empty one and
    // one that differs from "text" only in case, and the last is not drawn although it has a text
    // and an imager.
    const std::vector<Block> blocks = {
        Block{"barcode", "123", {}, std::nullopt, std::nullopt},
        image_block(file),
        Block{"", std::nullopt, {}, std::nullopt, std::nullopt},
        Block{"Text", "upper case is another type", create_image, std::nullopt, std::nullopt},
    };
    const RgbImage receipt = read_png(create_full_image(blocks));
    // The four rules start at 0, 24, 44 and 64, since only the second has the 4 image rows above
    // it.
    ASSERT_EQ(receipt.height, 4 * 20 + 4);
    expect_rule_at(receipt, 0);
    for (int y = 20; y < 24; ++y) EXPECT_TRUE(t::row_is(receipt, y, 9, 9, 9));
    expect_rule_at(receipt, 24);
    expect_rule_at(receipt, 44);
    expect_rule_at(receipt, 64);
}

TEST(Renderer, TwoQrBlocksBothShowTheSecondCode) {
    IsolatedEnv env;
    // Both blocks write qr.png, and stacking reads the files only after all bands are drawn, so
    // the second code appears twice. Callers that want two different codes in one receipt cannot
    // get them from two qr blocks.
    const RgbImage receipt = read_png(create_full_image({qr_block("first code"), qr_block("second code")}));
    ASSERT_EQ(receipt.height, 2 * (300 + 20));
    const RgbImage qr = read_png(band_path(env, "qr.png"));
    for (int y : {0, 320}) {
        SCOPED_TRACE(y);
        // The code is 300 wide, so it starts at (580 - 300) / 2 = 140 and ends before column 440.
        const RgbImage shown = t::crop(receipt, 140, y, 300, 300);
        EXPECT_EQ(shown.pixels, qr.pixels);
        const std::string crop_file = band_path(env, "crop.png");
        // Decoding a crop reads one code at a time; the whole receipt holds two.
        write_png(crop_file, shown);
        EXPECT_EQ(t::zbar_decode(crop_file).text, "second code");
        EXPECT_TRUE(t::all_white(t::crop(receipt, 0, y, 140, 300)));
        EXPECT_TRUE(t::all_white(t::crop(receipt, 440, y, 140, 300)));
        expect_rule_at(receipt, y + 300);
    }
}

TEST(Renderer, TwoTextBlocksWithTheSameFileBothShowTheSecondText) {
    IsolatedEnv env;
    const std::string file = band_path(env, "same.png");
    const RgbImage receipt = read_png(create_full_image(
        {text_block("first", {{"image_file_name", file}}), text_block("둘째 second", {{"image_file_name", file}})}));
    // After composing, the file holds the second text, which makes it the reference for both
    // places.
    const RgbImage second = read_png(file);
    ASSERT_EQ(receipt.height, 2 * (kSmallLine + 20));
    EXPECT_EQ(t::crop(receipt, 0, 0, 580, kSmallLine).pixels, second.pixels);
    EXPECT_EQ(t::crop(receipt, 0, kSmallLine + 20, 580, kSmallLine).pixels, second.pixels);
}

TEST(Renderer, ImagerGetsTheBlockTextAndOptionsOrNone) {
    IsolatedEnv env;
    const std::string file = band_path(env, "fixed.png");
    write_png(file, RgbImage(580, 2));
    std::vector<std::pair<std::string, Options>> calls;
    // Records what the composer passes and returns a ready-made band, so no text is drawn and only
    // the hand-over is checked.
    const Imager spy = [&](const std::string& text, const Options& options) {
        calls.emplace_back(text, options);
        return file;
    };
    const Options options{{"font_size", 40LL}, {"image_file_name", std::string("x.png")}};
    create_full_image(
        {Block{"text", "with", spy, options, std::nullopt}, Block{"text", "without", spy, std::nullopt, std::nullopt}});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "with");
    EXPECT_EQ(calls[0].second, options);
    EXPECT_EQ(calls[1].first, "without");
    // A block without options must reach the imager as an empty Options, so imagers need no case
    // of their own for unset ones.
    EXPECT_TRUE(calls[1].second.empty());
}

TEST(Renderer, ReceiptGoesToTheGivenFileOrTallyslipPngInTempPath) {
    IsolatedEnv env;
    const std::string chosen = (env.root() / "1.png").string();
    EXPECT_EQ(create_full_image({qr_block("x")}, chosen), chosen);
    EXPECT_EQ(read_png(chosen).height, 320);

    // A text block without a file name writes its band to the same default
    // file that the receipt then replaces.
    EXPECT_EQ(create_full_image({text_block("가", {})}), band_path(env, "tallyslip.png"));
    // 35 text rows plus the rule's 20 show that this is the receipt and not the band: the band had
    // to be read before its file was overwritten.
    EXPECT_EQ(read_png(band_path(env, "tallyslip.png")).height, kSmallLine + 20);
}

TEST(Renderer, MalformedBlocksEndTheCompositionAndEarlierBandsStay) {
    IsolatedEnv env;
    const std::string not_png = band_path(env, "notes.txt");
    t::write_text_file(not_png, "hello");
    const std::string missing = band_path(env, "missing.png");
    // Each bad block comes second, after a valid one, so the expected messages say block 2:
    // counting starts at one. The long QR text is lower case, which needs byte mode, and QR codes
    // hold at most 2953 bytes there.
    const struct {
        Block block;
        std::string message;
    } cases[] = {
        {Block{std::nullopt, "x", create_image, std::nullopt, std::nullopt}, "receipt block 2 has no type"},
        {Block{"text", std::nullopt, create_image, std::nullopt, std::nullopt}, "receipt block 2 (text) has no text"},
        {Block{"text", "x", {}, std::nullopt, std::nullopt}, "receipt block 2 (text) has no imager"},
        {Block{"image", std::nullopt, {}, std::nullopt, std::nullopt}, "receipt block 2 (image) has no image path"},
        {Block{"qr", std::nullopt, {}, std::nullopt, std::nullopt}, "receipt block 2 (qr) has no text"},
        {image_block(missing), missing},
        {image_block(not_png), not_png},
        {qr_block(std::string(3000, 'q')), "QR text too long"},
    };
    const std::string first = band_path(env, "1-head.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Removing the band from the round before makes the later existence check speak for this
        // round alone.
        fs::remove(first);
        EXPECT_THROW_MSG_HAS(create_full_image({text_block("첫째", {{"image_file_name", first}}), c.block}),
                             std::exception, c.message);
        EXPECT_TRUE(fs::exists(first));
        // A failed composition must not leave a receipt behind, not even a partial one.
        EXPECT_FALSE(fs::exists(band_path(env, "tallyslip.png")));
    }
    // No blocks at all is an error rather than a receipt of height zero.
    EXPECT_THROW(create_full_image({}), std::invalid_argument);
}

TEST(Renderer, ABandThatCannotBeWrittenIsTheFailureAndLaterBandsAreNotWritten) {
    // Band files are written while the next bands are drawn; a failure still
    // shows where it happened, as if the composition had stopped there.
    IsolatedEnv env;
    // The folder does not exist, so the write itself fails while drawing the text works.
    const std::string unwritable = (env.temp_path() / "no-such-dir" / "head.png").string();
    const std::string later = band_path(env, "later.png");
    const Block later_failures[] = {
        Block{std::nullopt, "x", create_image, std::nullopt, std::nullopt},  // fails while drawing
        image_block(band_path(env, "missing.png")),                          // fails while stacking
        qr_block("fine"),                                                    // does not fail
    };
    // Whatever the third block does, the error reported must be that of the first, with its path.
    // A failure found sooner in the third block must not hide it.
    for (const Block& last : later_failures) {
        EXPECT_THROW_MSG_HAS(create_full_image({text_block("머리", {{"image_file_name", unwritable}}),
                                                text_block("몸", {{"image_file_name", later}}), last}),
                             std::exception, unwritable);
        // The second band is valid and may already be drawn when the first write fails, but its
        // file must not appear.
        EXPECT_FALSE(fs::exists(later));
        EXPECT_FALSE(fs::exists(band_path(env, "tallyslip.png")));
    }
}

TEST(Renderer, PlantedSymlinksAtTheFixedNamesAreReplacedNotFollowed) {
    IsolatedEnv env;
    const fs::path victim = env.root() / "victim.txt";
    t::write_text_file(victim, "keep me");
    for (const char* name : {"qr.png", "horizontal_line.png", "tallyslip.png"}) {
        fs::create_symlink(victim, band_path(env, name));
    }
    // Together these blocks write all three names: the qr block writes qr.png, the rules
    // horizontal_line.png, and the text band and the receipt tallyslip.png.
    create_full_image({qr_block("x"), text_block("y", {})});
    // Writing through a link would have replaced this content with PNG data.
    EXPECT_EQ(t::read_file(victim), "keep me");
    for (const char* name : {"qr.png", "horizontal_line.png", "tallyslip.png"}) {
        SCOPED_TRACE(name);
        // The name itself must now be an ordinary file with a readable image, so the link was
        // replaced and not merely left unused.
        EXPECT_FALSE(fs::is_symlink(band_path(env, name)));
        EXPECT_NO_THROW(read_png(band_path(env, name)));
    }
}

// The first composition starts a second one on another thread from within its own imager, when it
// is certain to be under way. The second notes whether the first was still inside when its imager
// ran.
TEST(Renderer, CompositionsRunOneAtATime) {
    IsolatedEnv env;
    std::mutex m;
    std::condition_variable changed;
    bool first_inside = false;
    bool second_ran = false;
    bool second_saw_first_inside = false;
    const std::string band = band_path(env, "band.png");
    write_png(band, RgbImage(580, 1));

    // Declared out here because the thread must outlive the imager: joining it in there would wait
    // for a composition that itself waits for the first to end.
    std::thread second;
    const Imager first_imager = [&](const std::string&, const Options&) {
        {
            // The block ends the lock before m is taken again below; std::mutex must not be locked
            // twice by one thread.
            std::lock_guard lock(m);
            first_inside = true;
        }
        second = std::thread([&] {
            const Imager second_imager = [&](const std::string&, const Options&) {
                std::lock_guard lock(m);
                second_saw_first_inside = first_inside;
                second_ran = true;
                changed.notify_all();
                return band;
            };
            create_full_image({Block{"text", "b", second_imager, std::nullopt, std::nullopt}},
                              band_path(env, "second.png"));
        });
        // Give the second composition every chance to start while this one
        // is still inside; serialised, it cannot.
        std::unique_lock lock(m);
        // Releases m while waiting, so the second imager could record itself. With serialised
        // compositions this runs the full 300 ms and times out, which is the expected outcome and
        // not a failure.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_ran; });
        // Cleared while m is still held, so the second imager sees either true during the wait or
        // false afterwards.
        first_inside = false;
        return band;
    };
    create_full_image({Block{"text", "a", first_imager, std::nullopt, std::nullopt}}, band_path(env, "first.png"));
    second.join();
    // Without this the next check would also pass if the second composition had not run at all.
    EXPECT_TRUE(second_ran);
    EXPECT_FALSE(second_saw_first_inside);
}

// A caller that must keep the default receipt file as it is until it has read
// it back holds the render lock across both calls; the composition inside
// takes it again, and another thread's composition waits for the release.
TEST(Renderer, TheRenderLockCanBeHeldAcrossCalls) {
    IsolatedEnv env;
    // Takes the lock first; the guard releases it once at the end of the test, so the lock count
    // must be back at one by then.
    const std::lock_guard held(render_mutex());
    const std::string receipt = create_full_image({text_block("가", {})});
    EXPECT_EQ(receipt, band_path(env, "tallyslip.png"));
    // Atomic because it is written by one thread and read by another while that thread may still
    // run.
    std::atomic<bool> other_done{false};
    std::thread other([&] {
        create_full_image({text_block("나다라", {})});
        other_done = true;
    });
    // While held, the file is still this thread's receipt.
    const RgbImage mine = read_png(receipt);
    EXPECT_FALSE(other_done);
    // Brings the count to two, so it takes the two unlocks below to free the mutex. With only one,
    // the other thread would stay blocked and join() would not return.
    EXPECT_TRUE(render_mutex().try_lock());  // recursive: this thread may take it again
    render_mutex().unlock();
    render_mutex().unlock();  // let the other thread in...
    other.join();
    render_mutex().lock();  // ...and take it back for the guard to release
    EXPECT_TRUE(other_done);
    // Differs only because `mine` was read before the release; the same file now holds the other
    // text.
    EXPECT_NE(mine.pixels, read_png(receipt).pixels);  // the other composition's, written after
}

// ---------------------------------------------------------------- a whole receipt

TEST(Renderer, SampleReceiptHasTheHeightItsLinesPredict) {
    IsolatedEnv env;
    // Heights are 177 + 455 + 70 + 300 + 59 + 35, which is 1096, plus 120 for the rules, so 1216.
    const RgbImage receipt = read_png(create_full_image(t::sample_receipt_blocks(7)));
    // head 3 lines at 40, body 13 lines at 24, extra attributes 2 lines at 24,
    // QR 300, number 1 line at 40, footer 1 line at 24, six rules of 20.
    const int head = 3 * kBigLine, body = 13 * kSmallLine, extra = 2 * kSmallLine;
    const int number = kBigLine, footer = kSmallLine;
    ASSERT_EQ(receipt.width, 580);
    ASSERT_EQ(receipt.height, head + body + extra + 300 + number + footer + 6 * 20);
    // The literal keeps the total fixed even if someone changes the line constants, from which the
    // sum above is built.
    EXPECT_EQ(receipt.height, 1216);

    int y = 0;
    for (int band : {head, body, extra, 300, number, footer}) {
        // Steps to the end of the band, where its rule begins: 177 for the head, then 177 + 20 +
        // 455 = 652 for the body.
        y += band;
        expect_rule_at(receipt, y);
        y += 20;
    }
    const struct {
        const char* file;
        int height;
    } bands[] = {{"7-head.png", head}, {"7-body.png", body},     {"7-additional.png", extra},
                 {"7-no.png", number}, {"7-footer.png", footer}, {"qr.png", 300}};
    for (const auto& b : bands) {
        SCOPED_TRACE(b.file);
        EXPECT_EQ(read_png(band_path(env, b.file)).height, b.height);
    }
    // Reads the code out of the finished receipt rather than qr.png, and has to run before the
    // next composition replaces the file.
    const auto decoded = t::zbar_decode(band_path(env, "tallyslip.png"));
    EXPECT_EQ(decoded.text, t::kSampleQrText);

    const RgbImage without_extra = read_png(create_full_image(t::sample_receipt_blocks(8, false)));
    // Leaving out the block removes its 70 rows and also its rule, so 1126 remain.
    EXPECT_EQ(without_extra.height, 1216 - extra - 20);
}
