#pragma once

#include <functional>
#include <string>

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

}  // namespace tallyslip
