// Characters the receipt font does not have: each comes from an installed
// font that has it, shaped (marks on their base, right to left where the
// script is, emoji sequences as one picture), and the receipt font's box
// stands only for what no font has. Every picture is compared with one the
// test makes from the fonts' own outlines, or checked for the property that
// a fault would break. A case whose font is not installed is skipped and
// says so; scripts/install-deps.sh installs them all.

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "tallyslip/image/font_render.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip {
namespace {

constexpr int kSize = 24;
constexpr int kAscent = 28;
constexpr int kLine = 28 + 7;
constexpr int kWidth = 580;

// The band draw_text_band makes for a text: one line height per line.
RgbImage band(const std::string& text, int size = kSize) {
    return draw_text_band(
        text, kWidth, [](long long h) { return static_cast<int>(h); }, default_font_path(), size, Rgb{255, 255, 255},
        Rgb{0, 0, 0});
}

bool ink(const RgbImage& image, int x, int y) {
    const std::uint8_t* p = image.row(y) + static_cast<size_t>(x) * 3;
    return p[0] != 255 || p[1] != 255 || p[2] != 255;
}

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    bool empty() const { return right < 0; }
};

Box ink_box(const RgbImage& image, int from_x = 0, int to_x = -1) {
    Box b;
    if (to_x < 0) to_x = image.width;
    for (int y = 0; y < image.height; ++y)
        for (int x = from_x; x < to_x; ++x)
            if (ink(image, x, y)) {
                b.left = std::min(b.left, x), b.right = std::max(b.right, x);
                b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
            }
    return b;
}

bool same_columns(const RgbImage& a, const RgbImage& b, int from_x, int to_x) {
    if (a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = from_x; x < to_x; ++x)
            for (int c = 0; c < 3; ++c)
                if (a.row(y)[x * 3 + c] != b.row(y)[x * 3 + c]) return false;
    return true;
}

// The file of the installed font whose family is exactly `family`.
std::optional<std::string> installed_font(const char* family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    std::optional<std::string> file;
    FcChar8* found_family = nullptr;
    FcChar8* found_file = nullptr;
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &found_family) == FcResultMatch &&
        std::string(reinterpret_cast<char*>(found_family)) == family &&
        FcPatternGetString(match, FC_FILE, 0, &found_file) == FcResultMatch)
        file = reinterpret_cast<char*>(found_file);
    if (match) FcPatternDestroy(match);
    return file;
}

// Black glyphs drawn on white straight from a font's outlines with FreeType,
// placed pen after pen from x = 0 on the first line's baseline: what the
// receipt shows for text that needs no shaping beyond that order.
RgbImage from_outlines(const std::string& file, int face_index, const std::vector<FT_UInt>& glyphs) {
    FT_Library library;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face;
    EXPECT_EQ(FT_New_Face(library, file.c_str(), face_index, &face), 0) << file;
    FT_Set_Pixel_Sizes(face, 0, kSize);
    RgbImage image(kWidth, kLine, 255, 255, 255);
    long pen = 0;
    for (FT_UInt g : glyphs) {
        EXPECT_EQ(FT_Load_Glyph(face, g, FT_LOAD_DEFAULT), 0);
        EXPECT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
        const FT_Bitmap& bm = face->glyph->bitmap;
        for (unsigned r = 0; r < bm.rows; ++r)
            for (unsigned c = 0; c < bm.width; ++c) {
                const int x = static_cast<int>(pen >> 6) + face->glyph->bitmap_left + static_cast<int>(c);
                const int y = kAscent - face->glyph->bitmap_top + static_cast<int>(r);
                if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
                const int a = bm.buffer[r * bm.pitch + c];
                for (int k = 0; k < 3; ++k) {
                    std::uint8_t& p = image.row(y)[x * 3 + k];
                    p = static_cast<std::uint8_t>(p - (p * a + 127) / 255);
                }
            }
        pen += face->glyph->advance.x;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return image;
}

FT_UInt glyph_of(const std::string& file, char32_t cp) {
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Face(library, file.c_str(), 0, &face);
    const FT_UInt g = FT_Get_Char_Index(face, cp);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return g;
}

// The glyph's bitmap size, width and rows, at the receipt's size.
std::pair<int, int> glyph_size(const std::string& file, int face_index, FT_UInt glyph) {
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Face(library, file.c_str(), face_index, &face);
    FT_Set_Pixel_Sizes(face, 0, kSize);
    FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT);
    FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
    const std::pair<int, int> size(face->glyph->bitmap.width, face->glyph->bitmap.rows);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return size;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

struct TextCase {
    const char* name;
    std::string text;
    std::vector<const char*> fonts;  // families the case needs installed
    std::function<void(const TextCase&)> check;
};

void no_box_drawn(const std::vector<LaidOutGlyph>& glyphs) {
    for (const LaidOutGlyph& g : glyphs) EXPECT_NE(g.glyph, 0u) << "missing-glyph box from " << g.font_file;
}

void one_picture(const TextCase& c, const char* font_file) {
    const auto glyphs = lay_out_line(c.text, default_font_path(), kSize);
    ASSERT_EQ(glyphs.size(), 1u) << "a sequence drawn as several glyphs";
    no_box_drawn(glyphs);
    EXPECT_EQ(file_name(glyphs[0].font_file), font_file);
    const RgbImage picture = band(c.text);
    const Box box = ink_box(picture);
    ASSERT_FALSE(box.empty());
    EXPECT_GE(box.top, 0);
    EXPECT_LT(box.bottom, kLine);
}

const std::vector<TextCase>& text_cases() {
    static const std::vector<TextCase> cases = {
        {"emoji from the monochrome outline font",
         "🎂",
         {"Symbola"},
         [](const TextCase& c) {
             const std::string symbola = *installed_font("Symbola");
             const auto glyphs = lay_out_line(c.text, default_font_path(), kSize);
             ASSERT_EQ(glyphs.size(), 1u);
             EXPECT_EQ(glyphs[0].font_file, symbola);
             EXPECT_TRUE(same_columns(band(c.text), from_outlines(symbola, 0, {glyph_of(symbola, U'🎂')}), 0, kWidth));
         }},
        {"ZWJ family",
         "👨\u200D👩\u200D👧",
         {"Noto Color Emoji"},
         [](const TextCase& c) { one_picture(c, "NotoColorEmoji.ttf"); }},
        {"skin tone",
         "👍🏽",
         {"Noto Color Emoji"},
         [](const TextCase& c) { one_picture(c, "NotoColorEmoji.ttf"); }},
        {"flag", "🇰🇷", {"Noto Color Emoji"}, [](const TextCase& c) { one_picture(c, "NotoColorEmoji.ttf"); }},
        {"heart with emoji presentation",
         "❤️",
         {"Symbola"},
         [](const TextCase& c) {
             const auto glyphs = lay_out_line(c.text, default_font_path(), kSize);
             ASSERT_EQ(glyphs.size(), 1u) << "the selector drawn as a glyph of its own";
             no_box_drawn(glyphs);
         }},
        {"colour emoji printed in gray",
         "🇰🇷👍🏽",
         {"Noto Color Emoji"},
         [](const TextCase& c) {
             const RgbImage picture = band(c.text);
             int dark = 0;
             for (int y = 0; y < picture.height; ++y)
                 for (int x = 0; x < picture.width; ++x) {
                     const std::uint8_t* p = picture.row(y) + x * 3;
                     ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << "colour at " << x << "," << y;
                     dark += p[0] < 128;
                 }
             EXPECT_GT(dark, 50) << "too little of the emoji survives thresholding";
         }},
        {"Thai with vowel and tone mark",
         "กี่",
         {"Noto Sans Thai"},
         [](const TextCase& c) {
             no_box_drawn(lay_out_line(c.text, default_font_path(), kSize));
             const Box base = ink_box(band("ก"));
             const RgbImage with_vowel = band("กี");
             const RgbImage with_both = band(c.text);
             // The marks sit over the base, not beside it ...
             EXPECT_TRUE(ink_box(with_both, base.right + 2).empty());
             // ... and the tone mark above the vowel, not on it.
             const Box vowel_top = ink_box(with_vowel);
             Box tone;
             for (int y = 0; y < kLine; ++y)
                 for (int x = 0; x < kWidth; ++x)
                     if (ink(with_both, x, y) && !ink(with_vowel, x, y))
                         tone.top = std::min(tone.top, y), tone.bottom = std::max(tone.bottom, y);
             ASSERT_GE(tone.bottom, 0) << "no tone mark drawn";
             EXPECT_LT(tone.top, vowel_top.top);
         }},
        {"Arabic joined, words right to left",
         "سلام عليكم",
         {"DejaVu Sans"},
         [](const TextCase& c) {
             no_box_drawn(lay_out_line(c.text, default_font_path(), kSize));
             // The later word stands at the left, drawn as it is alone.
             const RgbImage second = band("عليكم");
             EXPECT_TRUE(same_columns(band(c.text), second, 0, ink_box(second).right + 1));
             // Letters join: no blank column inside a word of joining
             // letters, where the same letters kept apart have gaps.
             const auto gaps = [](const RgbImage& picture) {
                 const Box b = ink_box(picture);
                 int n = 0;
                 for (int x = b.left; x <= b.right; ++x) n += ink_box(picture, x, x + 1).empty();
                 return n;
             };
             EXPECT_EQ(gaps(band("بيت")), 0);
             EXPECT_GT(gaps(band("ب\u200Cي\u200Cت")), 0);
         }},
        {"Hebrew right to left",
         "אבג",
         {"DejaVu Sans"},
         [](const TextCase& c) {
             const auto glyphs = lay_out_line(c.text, default_font_path(), kSize);
             ASSERT_EQ(glyphs.size(), 3u);
             const std::string font = glyphs[0].font_file;
             const RgbImage expected =
                 from_outlines(font, 0, {glyph_of(font, U'ג'), glyph_of(font, U'ב'), glyph_of(font, U'א')});
             EXPECT_TRUE(same_columns(band(c.text), expected, 0, kWidth));
         }},
        {"decomposed Hangul",
         "\u1100\u1161\u11A8",
         {},
         [](const TextCase& c) { EXPECT_TRUE(same_columns(band(c.text), band("각"), 0, kWidth)); }},
        {"Latin with combining accents",
         "e\u0301",
         {},
         [](const TextCase& c) { EXPECT_TRUE(same_columns(band(c.text), band("é"), 0, kWidth)); }},
        {"a mark the receipt font lacks, on its base",
         "x\u0323",
         {},
         [](const TextCase& c) {
             const auto glyphs = lay_out_line(c.text, default_font_path(), kSize);
             no_box_drawn(glyphs);
             ASSERT_FALSE(glyphs.empty());
             const RgbImage base = from_outlines(glyphs[0].font_file, glyphs[0].face_index, {glyphs[0].glyph});
             const Box b = ink_box(base);
             const RgbImage picture = band(c.text);
             EXPECT_TRUE(ink_box(picture, b.right + 2).empty()) << "the dot stands beside the x";
             EXPECT_GT(ink_box(picture).bottom, b.bottom) << "no dot below the x";
         }},
        {"a character no font has",
         "\U0010FFFD",
         {},
         [](const TextCase& c) {
             const auto glyphs = lay_out_line(c.text, default_font_path(), kSize);
             ASSERT_EQ(glyphs.size(), 1u);
             EXPECT_EQ(glyphs[0].glyph, 0u);
             EXPECT_EQ(glyphs[0].font_file, default_font_path());
             EXPECT_TRUE(same_columns(band(c.text), from_outlines(default_font_path(), 0, {0}), 0, kWidth));
         }},
    };
    return cases;
}

class EachText : public ::testing::TestWithParam<size_t> {};

TEST_P(EachText, DrawsWhatItSays) {
    const TextCase& c = text_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    std::string absent;
    for (const char* family : c.fonts)
        if (!installed_font(family)) absent += std::string(absent.empty() ? "" : ", ") + family;
    if (!absent.empty()) GTEST_SKIP() << "font not installed: " << absent << " (scripts/install-deps.sh installs it)";
    c.check(c);
}

INSTANTIATE_TEST_SUITE_P(TextFallback, EachText, ::testing::Range<size_t>(0, text_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             std::string name;
                             for (char ch : std::string(text_cases()[param.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Whether one installed font has both characters: where none has, a mark
// must come from another font than its base.
bool one_font_has_both(char32_t a, char32_t b) {
    FcCharSet* chars = FcCharSetCreate();
    FcCharSetAddChar(chars, a);
    FcCharSetAddChar(chars, b);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    const bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    FcCharSetDestroy(chars);
    return found;
}

enum class Side { Above, Below };

struct ForeignMarkCase {
    const char* name;
    std::string with_mark;     // the base, its own marks, and the mark no font has with it
    std::string without_mark;  // the same without that mark
    char32_t base, mark;
    std::vector<const char*> fonts;
    Side side;
};

const std::vector<ForeignMarkCase>& foreign_mark_cases() {
    static const std::vector<ForeignMarkCase> cases = {
        {"acute from the receipt font over a Thai consonant",
         "ก\u0301",
         "ก",
         U'ก',
         0x0301,
         {"Noto Sans Thai"},
         Side::Above},
        {"dot below from another font under a Han character",
         "漢\u0323",
         "漢",
         U'漢',
         0x0323,
         {"Noto Sans"},
         Side::Below},
        {"acute over a Thai consonant and its vowel",
         "ก\u0301\u0E35",
         "ก\u0E35",
         U'ก',
         0x0301,
         {"Noto Sans Thai"},
         Side::Above},
    };
    return cases;
}

class ForeignMark : public ::testing::TestWithParam<size_t> {};

// A mark that no font has together with its base is drawn from a font that
// has it, over or under the base, and takes no room: what follows stays put.
TEST_P(ForeignMark, SitsOnItsBase) {
    const ForeignMarkCase& c = foreign_mark_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    for (const char* family : c.fonts)
        if (!installed_font(family)) GTEST_SKIP() << "font not installed: " << family;
    if (one_font_has_both(c.base, c.mark)) GTEST_SKIP() << "an installed font has the base and the mark together";
    const std::string after = " 가나";
    no_box_drawn(lay_out_line(c.with_mark + after, default_font_path(), kSize));

    const auto plain_glyphs = lay_out_line(c.without_mark + after, default_font_path(), kSize);
    ASSERT_GE(plain_glyphs.size(), 3u);
    const int after_x = plain_glyphs[plain_glyphs.size() - 3].x;  // the space's pen position
    const RgbImage plain = band(c.without_mark + after);
    const RgbImage marked = band(c.with_mark + after);
    EXPECT_TRUE(same_columns(marked, plain, after_x, kWidth)) << "the text after the mark moved";

    const Box base = ink_box(plain, 0, after_x);
    ASSERT_FALSE(base.empty());
    Box mark;
    for (int y = 0; y < kLine; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (ink(marked, x, y) != ink(plain, x, y))
                mark.left = std::min(mark.left, x), mark.right = std::max(mark.right, x),
                mark.top = std::min(mark.top, y), mark.bottom = std::max(mark.bottom, y);
    ASSERT_FALSE(mark.empty()) << "no mark drawn";
    const int centre = (mark.left + mark.right) / 2;
    EXPECT_GE(centre, base.left) << "the mark stands beside its base";
    EXPECT_LE(centre, base.right) << "the mark stands beside its base";
    if (c.side == Side::Above) {
        EXPECT_LT(mark.bottom, base.top + 2) << "the mark is not above its base";
        EXPECT_GT(mark.bottom, base.top - kSize / 4) << "the mark floats far above its base";
    } else {
        EXPECT_GT(mark.top, base.bottom - 2) << "the mark is not below its base";
        EXPECT_LT(mark.top, base.bottom + kSize / 4) << "the mark hangs far below its base";
    }
}

INSTANTIATE_TEST_SUITE_P(TextFallback, ForeignMark, ::testing::Range<size_t>(0, foreign_mark_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             std::string name;
                             for (char ch : std::string(foreign_mark_cases()[param.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A line that gains an emoji keeps the rest of its letters where they were.
TEST(TextFallback, LettersBeforeAnEmojiStayInPlace) {
    const std::string korean = "생일 축하해요";
    const RgbImage alone = band(korean);
    EXPECT_TRUE(same_columns(band(korean + " 🎂🎉"), alone, 0, ink_box(alone).right + 1));
}

// Bands keep their height: a line of emoji is one line high, and a picture
// taller than the line is drawn into it.
TEST(TextFallback, BandsKeepTheirHeight) {
    testing::IsolatedEnv env;
    for (int size : {DEFAULT_SMALL_FONT_SIZE, DEFAULT_BIG_FONT_SIZE}) {
        SCOPED_TRACE(size);
        const int line = font_metrics(default_font_path(), size).line_height();
        const std::string file = (env.temp() / "band.png").string();
        create_image("엄마 생신 🎂🎉 👨\u200D👩\u200D👧 🇰🇷 กี่ سلام",
                     {{"font_size", static_cast<long long>(size)}, {"image_file_name", file}});
        const RgbImage picture = read_png(file);
        EXPECT_EQ(picture.height, line);
    }
}

// A glyph taller than the line (a cuneiform sign, 55 pixels at 24) is drawn
// smaller, whole, inside the line.
TEST(TextFallback, TallGlyphIsScaledIntoTheLine) {
    const std::string sign = "\U00012031";
    const auto glyphs = lay_out_line(sign, default_font_path(), kSize);
    ASSERT_EQ(glyphs.size(), 1u);
    if (glyphs[0].glyph == 0) GTEST_SKIP() << "no font with U+12031 installed (fonts-noto-core has one)";
    const auto [own_width, own_height] = glyph_size(glyphs[0].font_file, glyphs[0].face_index, glyphs[0].glyph);
    ASSERT_GT(own_height, kLine);
    const Box drawn = ink_box(band(sign));
    ASSERT_FALSE(drawn.empty());
    const int width = drawn.right - drawn.left + 1, height = drawn.bottom - drawn.top + 1;
    // Whole: as wide for its height as the font draws it (cut at the line's
    // edges, it would keep its width and lose height) ...
    EXPECT_NEAR(static_cast<double>(width) / height, static_cast<double>(own_width) / own_height, 0.1);
    // ... and no smaller than the line asks.
    EXPECT_GE(height, kLine - 2);
}

// Wrapping measures what is drawn: a memo of emoji breaks into lines that
// each fit the band.
TEST(TextFallback, WrappedEmojiLinesFit) {
    std::string memo;
    for (int i = 0; i < 40; ++i) memo += "🎂🎉👨\u200D👩\u200D👧 ";
    const std::string wrapped = wrap_text(memo, kWidth, default_font_path(), kSize);
    size_t start = 0;
    int lines = 0;
    for (;;) {
        const size_t end = wrapped.find('\n', start);
        const std::string line = wrapped.substr(start, end == std::string::npos ? std::string::npos : end - start);
        ++lines;
        const auto glyphs = lay_out_line(line, default_font_path(), kSize);
        ASSERT_FALSE(glyphs.empty());
        const RgbImage picture = band(line);
        EXPECT_LT(ink_box(picture).right, kWidth - 1) << "line " << lines << " reaches the edge: " << line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_GT(lines, 1);
}

class Records : public LogHandler {
public:
    void emit(const LogRecord& record) override { messages.push_back(record.message); }
    std::vector<std::string> messages;
};

// What no font has is named once per receipt, at DEBUG, on the logger given.
TEST(TextFallback, MissingCharactersAreLoggedOncePerReceipt) {
    testing::IsolatedEnv env;
    Logger logger("test.render", LogLevel::Debug);
    auto records = std::make_shared<Records>();
    logger.add_handler(records);
    set_missing_characters_logger(&logger);
    const auto text_block = [&](const std::string& text, const char* file) {
        Block b;
        b.type = "text";
        b.text = text;
        b.imager = &create_image;
        b.options = Options{{"image_file_name", (env.temp() / file).string()}};
        return b;
    };
    create_full_image({text_block("가 \U0010FFFD 🎂", "a.png"), text_block("\U0010FFFD \U0010FFFE", "b.png")},
                      (env.temp() / "receipt.png").string());
    create_full_image({text_block("가나다 🎂", "c.png")}, (env.temp() / "plain.png").string());
    set_missing_characters_logger(nullptr);
    ASSERT_EQ(records->messages.size(), 1u);
    EXPECT_NE(records->messages[0].find("U+10FFFD U+10FFFE"), std::string::npos) << records->messages[0];
}

}  // namespace
}  // namespace tallyslip
