#pragma once

#include <cstddef>
#include <vector>

#include "tallyslip/image/font_cache.hpp"

namespace tallyslip {

// False for a character that the receipt font draws well one glyph after
// another: it has the glyph, and the character needs no shaping (no mark, no
// joiner or selector, no conjoining jamo, nothing written right to left).
// Lines made only of such characters are drawn exactly as they always were.
bool needs_shaping(const LoadedFace& receipt, char32_t cp, FT_UInt& glyph);

struct ShapedGlyph {
    LoadedFace* face = nullptr;
    FT_UInt index = 0;
    long x = 0;  // 26.6 pixels from the line's start
    long y = 0;  // 26.6 pixels up from the baseline
};

// Characters that stay together on a line and in one font: a base with its
// marks, a syllable of conjoining jamo, an emoji sequence, a flag.
struct ShapedCluster {
    std::size_t first = 0, last = 0;  // code points [first, last) of the line
    long advance = 0;                 // 26.6 pixels
};

struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;      // left to right as drawn
    std::vector<ShapedCluster> clusters;  // in the text's order
    std::vector<char32_t> missing;        // characters no installed font has
};

// One line of text (no line feeds or other control characters) at the
// receipt face's present size: each cluster in the receipt font when it has
// all of it, else in the first installed font that has (for an emoji
// sequence: that draws it as one glyph), else each character in the first
// font that has it; right-to-left runs reordered, and every run shaped with
// HarfBuzz. A mark that no font has with its base is shaped alone in its own
// font and set over or under the base, taking no room. The caller holds the
// font cache's lock.
ShapedLine shape_line(FontCache& cache, LoadedFace& receipt, const std::vector<char32_t>& text);

}  // namespace tallyslip
