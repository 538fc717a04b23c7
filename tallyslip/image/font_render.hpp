#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/image/png_io.hpp"

namespace tallyslip {

// Ascent above and descent below the baseline in whole pixels, both positive,
// as FreeType reports them for face 0 of the font at a pixel size.
struct FontMetrics {
    int ascent = 0;
    int descent = 0;
    int line_height() const { return ascent + descent; }
};

// Loads (or reuses) face 0 of `font_path` at `font_size` pixels. A missing
// font file is an error that names the path.
FontMetrics font_metrics(const std::string& font_path, int font_size);

// Draws UTF-8 `text` anti-aliased in `colour` onto `image`, blending with the
// pixels already there. The first line's top-left corner is at (0, 0); every
// line starts at x = 0 and the next one lies one line height (ascent plus
// descent) lower, so a band `lines x line_height` tall holds all lines
// exactly. Nothing wraps: whatever falls outside the image is cut off. Only
// line feeds break lines; other control characters draw nothing.
//
// A line that the font draws one glyph after another (it has every
// character, and none needs shaping) is drawn so. Any other line is shaped
// with HarfBuzz: each character the font lacks comes from the first
// installed font that has it (fontconfig's order, monochrome outline fonts
// first; colour emoji in gray), marks sit on their base, right-to-left text
// runs right to left, and an emoji sequence is one glyph where a font has it.
// A glyph of another font taller than the line is scaled into the line. A
// character no installed font has shows as this font's missing-glyph box.
void draw_text(RgbImage& image, const std::string& text, const std::string& font_path, int font_size, Rgb colour);

// `text` with every line that is wider than `width` pixels at this font and
// size broken into lines that fit: at the last space before which the line
// still fits (the space itself is dropped), else after the last character
// that fits, and at least one character per line. Lines that fit stay as
// they are.
std::string wrap_text(const std::string& text, int width, const std::string& font_path, int font_size);

// draw_text onto a new band `width` pixels wide, filled with `background`,
// whose height `band_height` gives for the height of the text itself (its
// lines times the line height). One look at the font file serves both.
RgbImage draw_text_band(const std::string& text, int width, const std::function<int(long long)>& band_height,
                        const std::string& font_path, int font_size, Rgb background, Rgb foreground);

// Gathers, on this thread and while it lives, the characters that text drawn
// above found in no installed font. Nested gatherers leave everything to the
// outermost, so that one receipt reports once.
class MissingCharacters {
public:
    MissingCharacters();
    ~MissingCharacters();
    MissingCharacters(const MissingCharacters&) = delete;
    MissingCharacters& operator=(const MissingCharacters&) = delete;

    bool outermost() const { return outermost_; }
    // In the order first met; empty for an inner gatherer.
    const std::vector<char32_t>& found() const { return found_; }

private:
    bool outermost_;
    std::vector<char32_t> found_;
};

// "U+1F382 U+10FFFD": code points as the log names them.
std::string code_point_list(const std::vector<char32_t>& cps);

// One glyph of a line as draw_text places it.
struct LaidOutGlyph {
    std::string font_file;  // the font file it is drawn from
    int face_index = 0;
    unsigned glyph = 0;  // 0 is that font's missing-glyph box
    int x = 0;           // pen position in whole pixels from the line's start
};

// The glyphs of one line of `text` (no line feed) left to right, as draw_text
// draws them at this font and size.
std::vector<LaidOutGlyph> lay_out_line(const std::string& line, const std::string& font_path, int font_size);

}  // namespace tallyslip
