/*
 * Draws, measures and wraps UTF-8 text in one receipt font, with other installed fonts filling its
 * gaps. Each public function that needs a face takes the cache's lock once, looks the face up, and
 * hands cache and face to internal helpers that never lock; the mutex is not recursive, so a
 * helper must not call back into those public functions. read_line decides for each line between a
 * plain path, which steps a pen from glyph to glyph, and a shaped path through shape_line.
 * Drawing, layout and wrapping share that decision, so they must keep the same pen arithmetic.
 * Positions stay in 26.6 pixels until a glyph is placed.
 */
#include "tallyslip/image/font_render.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyslip/image/font_cache.hpp"
#include "tallyslip/image/text_shaping.hpp"

namespace tallyslip {

namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; malformed bytes give U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
    // A plain char may be signed, and a byte such as 0xE2 would then be negative and pass the
    // ASCII test below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // `min` is the smallest code point that needs a sequence of this length, so longer spellings
    // of a smaller one are turned down at the end: C0 80 decodes to 0, below 0x80, and gives
    // U+FFFD. A valid E2 82 AC goes 0x2, 0x82, 0x20AC.
    int extra;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
        // A stray continuation byte or an impossible lead byte uses up one byte, so callers that
        // loop on `i` always move forward.
        ++i;
        return 0xFFFD;
    }
    size_t k = i + 1;
    for (int n = 0; n < extra; ++n, ++k) {
        if (k >= s.size() || (byte(k) & 0xC0) != 0x80) {
            // The byte that broke the sequence is not consumed, as it may start a character of its
            // own: E2 41 gives U+FFFD and then "A".
            i = k;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

// `x0`, `y0` is where the bitmap's top-left corner falls and may lie outside the image; the loops
// clip on all four sides. `tables` holds the tables for red, green and blue, in that order.
void blend_glyph(RgbImage& image, const CachedGlyph& g, int x0, int y0, const BlendTable* const tables[3]) {
    const BlendTable& tr = *tables[0];
    const BlendTable& tg = *tables[1];
    const BlendTable& tb = *tables[2];
    for (int gy = 0; gy < g.rows; ++gy) {
        const int y = y0 + gy;
        if (y < 0) continue;
        if (y >= image.height) break;
        std::uint8_t* row = image.row(y);
        const std::uint8_t* cov = g.coverage.data() + static_cast<size_t>(gy) * g.width;
        for (int gx = 0; gx < g.width; ++gx) {
            const int x = x0 + gx;
            const size_t a = cov[gx];
            // Zero coverage leaves the pixel as it is, so the lookups are skipped.
            if (a == 0 || x < 0) continue;
            if (x >= image.width) break;
            std::uint8_t* p = row + static_cast<size_t>(x) * 3;
            p[0] = tr[a * 256 + p[0]];
            p[1] = tg[a * 256 + p[1]];
            p[2] = tb[a * 256 + p[2]];
        }
    }
}

}  // namespace

// The result is computed before the lock is released, so the face is not touched outside it.
FontMetrics font_metrics(const std::string& font_path, int font_size) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    return metrics_of(cache.face_at_size(font_path, font_size));
}

namespace {

// Characters no installed font has, gathered on this thread while the
// outermost MissingCharacters lives.
thread_local std::vector<char32_t>* t_missing = nullptr;

// Keeps the order of first appearance and drops repeats. Only draw_line calls this, so wrapping or
// laying out a text reports nothing.
void note_missing(const std::vector<char32_t>& missing) {
    if (!t_missing) return;
    for (char32_t cp : missing)
        if (std::find(t_missing->begin(), t_missing->end(), cp) == t_missing->end()) t_missing->push_back(cp);
}

// `glyph` serves the plain path only; the byte range lets measure_line turn shaped clusters back
// into places in the text. Skipped control characters leave gaps between one range and the next.
struct LineChar {
    char32_t cp;
    FT_UInt glyph;      // in the receipt font
    size_t begin, end;  // its bytes in the line
};

// The line's characters that draw something (control characters draw
// nothing); true when one of them needs shaping or another font.
bool read_line(const LoadedFace& receipt, std::string_view line, std::vector<LineChar>& chars) {
    chars.clear();
    bool complex = false;
    for (size_t i = 0; i < line.size();) {
        const size_t begin = i;
        const char32_t cp = next_code_point(line, i);
        if (cp < 0x20 || cp == 0x7F) continue;
        FT_UInt glyph = 0;
        // The loop goes on after the first such character, because shaping needs the whole line.
        if (needs_shaping(receipt, cp, glyph)) complex = true;
        chars.push_back(LineChar{cp, glyph, begin, i});
    }
    return complex;
}

// Passes one code point per entry, so the cluster indices that come back count entries of `chars`,
// not bytes.
ShapedLine shape_chars(FontCache& cache, LoadedFace& receipt, const std::vector<LineChar>& chars) {
    std::vector<char32_t> cps;
    cps.reserve(chars.size());
    for (const LineChar& c : chars) cps.push_back(c.cp);
    return shape_line(cache, receipt, cps);
}

// A glyph of another font that is taller than the line is drawn smaller, to
// fit between the line's top and bottom: a band never grows for it.
void draw_fallback_glyph(RgbImage& image, const CachedGlyph& g, int x, int baseline, int y_up, const FontMetrics& m,
                         const BlendTable* const tables[3]) {
    const int line_height = m.line_height();
    if (g.rows <= line_height) {
        blend_glyph(image, g, x + g.left, baseline - y_up - g.top, tables);
        return;
    }
    // With a line height of 24, a glyph of 48 rows is scaled by 0.5.
    const CachedGlyph fitted = scaled_glyph(g, static_cast<double>(line_height) / g.rows);
    // With ascent 19, descent 5 and the baseline at 19, 24 rows can only start at row 0.
    // std::clamp needs its low bound not to exceed its high one, which holds while the fitted
    // glyph is no taller than the line.
    const int top = std::clamp(baseline - y_up - fitted.top, baseline - m.ascent, baseline + m.descent - fitted.rows);
    blend_glyph(image, fitted, x + fitted.left, top, tables);
}

// One line (no line feed) with its baseline at `baseline`.
void draw_line(FontCache& cache, LoadedFace& loaded, RgbImage& image, std::string_view line, long baseline,
               const FontMetrics& m, const BlendTable* const tables[3]) {
    static thread_local std::vector<LineChar> chars;
    if (!read_line(loaded, line, chars)) {
        long pen = 0;  // 26.6 pixels
        for (const LineChar& c : chars) {
            if ((pen >> 6) >= image.width) break;  // the rest of this line is cut off
            const CachedGlyph& g = cache.glyph(loaded, c.glyph);
            blend_glyph(image, g, static_cast<int>(pen >> 6) + g.left, static_cast<int>(baseline) - g.top, tables);
            // The fraction is carried along, so rounding does not add up: two advances of 100 put
            // the pen at 200, which is pixel 3, not 2.
            pen += g.advance;
        }
        return;
    }
    const ShapedLine shaped = shape_chars(cache, loaded, chars);
    note_missing(shaped.missing);
    for (const ShapedGlyph& sg : shaped.glyphs) {
        const long x = sg.x >> 6;
        // Only this glyph is skipped, not the rest of the line: shaped positions are not assumed
        // to rise from one glyph to the next.
        if (x >= image.width) continue;
        const CachedGlyph& g = cache.glyph(*sg.face, sg.index);
        // Rounds to the nearest pixel: 31 gives 0 and 40 gives 1. Positive values raise the glyph,
        // hence the subtraction from the baseline.
        const int y_up = static_cast<int>((sg.y + 32) >> 6);
        if (sg.face == &loaded) {
            blend_glyph(image, g, static_cast<int>(x) + g.left, static_cast<int>(baseline) - y_up - g.top, tables);
        } else {
            draw_fallback_glyph(image, g, static_cast<int>(x), static_cast<int>(baseline), y_up, m, tables);
        }
    }
}

// draw_text with the face already looked up; the caller holds the lock.
void draw_with_face(FontCache& cache, LoadedFace& loaded, RgbImage& image, const std::string& text, Rgb colour) {
    const FontMetrics m = metrics_of(loaded);
    const long pitch = m.line_height();

    const BlendTable* const tables[3] = {&cache.blend_table(colour.r), &cache.blend_table(colour.g),
                                         &cache.blend_table(colour.b)};
    // With ascent 19 and descent 5 the baselines are 19, 43, 67 and the line tops 0, 24, 48, so an
    // image 48 rows tall stops before the third line.
    long baseline = m.ascent;
    const std::string_view all(text);
    for (size_t start = 0;;) {
        if (baseline - m.ascent >= image.height) break;  // every further line lies below the band
        const size_t end = all.find('\n', start);
        draw_line(cache, loaded, image,
                  all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), baseline, m,
                  tables);
        if (end == std::string_view::npos) break;
        baseline += pitch;
        start = end + 1;
    }
}

struct MeasuredChar {
    size_t begin = 0, end = 0;  // its bytes in the text
    long advance = 0;           // 26.6 pixels; nothing for what draws nothing
    bool space = false;
};

// The line's pieces that a break may fall between, with their advances:
// characters, or where the line is shaped, its clusters.
void measure_line(FontCache& cache, LoadedFace& loaded, std::string_view line, std::vector<MeasuredChar>& chars) {
    static thread_local std::vector<LineChar> read;
    if (read_line(loaded, line, read)) {
        const ShapedLine shaped = shape_chars(cache, loaded, read);
        // `first` and `last` are a half-open range of entries in `read`. `chars` must arrive
        // empty, since its front entry is made to start at byte 0 below.
        for (const ShapedCluster& c : shaped.clusters) {
            MeasuredChar m;
            m.begin = read[c.first].begin;
            m.end = read[c.last - 1].end;
            m.advance = c.advance;
            m.space = c.last - c.first == 1 && read[c.first].cp == U' ';
            chars.push_back(m);
        }
        // What draws nothing before the first cluster stays with it.
        chars.front().begin = 0;
        return;
    }
    // Unlike the shaped path, control characters get entries here, with no advance, so their bytes
    // stay in the wrapped text.
    for (size_t i = 0; i < line.size();) {
        MeasuredChar c;
        c.begin = i;
        const char32_t cp = next_code_point(line, i);
        c.end = i;
        c.space = cp == U' ';
        if (cp >= 0x20 && cp != 0x7F) c.advance = cache.glyph(loaded, FT_Get_Char_Index(loaded.face, cp)).advance;
        chars.push_back(c);
    }
}

// Appends `line` (one line, no line feed) to `out`, broken to fit.
void wrap_line(FontCache& cache, LoadedFace& loaded, std::string_view line, long limit, std::string& out) {
    std::vector<MeasuredChar> chars;
    const std::string owned(line);
    measure_line(cache, loaded, owned, chars);
    // Throughout the loop `total` is the advance of everything from `start` on; once that fits,
    // the rest is appended unbroken.
    long total = 0;
    for (const MeasuredChar& c : chars) total += c.advance;
    size_t start = 0;
    while (total > limit) {
        // The first character that no longer fits.
        size_t k = start;
        long pen = 0;
        while (k < chars.size() && pen + chars[k].advance <= limit) pen += chars[k++].advance;
        size_t cut = k == start ? start + 1 : k;  // a lone character wider than the band stands alone
        size_t resume = cut;
        // The search begins at `k` itself, because a space that does not fit may still be the
        // break. With characters 10 pixels wide and a limit of 30, "aaa bb" gives k = 3, the
        // space: "aaa" is written, the space dropped and "bb" starts the next line.
        for (size_t j = k; j > start && k > start; --j) {
            if (j < chars.size() && chars[j].space) {
                // A space with only spaces before it is no break, or an indented long word would
                // leave a blank line above it.
                bool words_before = false;
                for (size_t t = start; t < j && !words_before; ++t) words_before = !chars[t].space;
                if (words_before) {
                    cut = j;
                    resume = j + 1;
                    break;
                }
            }
        }
        const size_t end_byte = cut < chars.size() ? chars[cut].begin : owned.size();
        out.append(owned, chars[start].begin, end_byte - chars[start].begin);
        // Counts the dropped space too, to keep `total` in step with `start`.
        for (size_t t = start; t < resume; ++t) total -= chars[t].advance;
        start = resume;
        // Nothing is left, for instance after a trailing space was dropped, so no line feed is
        // added.
        if (start >= chars.size()) return;
        out += '\n';
    }
    out.append(owned, start < chars.size() ? chars[start].begin : owned.size(), std::string::npos);
}

}  // namespace

// The thread's pointer leads into this object, so it must be destroyed on the thread that made it,
// after any gatherer nested in it.
MissingCharacters::MissingCharacters() : outermost_(t_missing == nullptr) {
    if (outermost_) t_missing = &found_;
}

MissingCharacters::~MissingCharacters() {
    if (outermost_) t_missing = nullptr;
}

std::string code_point_list(const std::vector<char32_t>& cps) {
    std::string out;
    char buf[16];
    for (char32_t cp : cps) {
        // At least four digits, more where needed; even eight digits fit the buffer.
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

std::vector<LaidOutGlyph> lay_out_line(const std::string& line, const std::string& font_path, int font_size) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    LoadedFace& loaded = cache.face_at_size(font_path, font_size);
    std::vector<LineChar> chars;
    std::vector<LaidOutGlyph> out;
    const std::string_view first_line = std::string_view(line).substr(0, line.find('\n'));
    if (!read_line(loaded, first_line, chars)) {
        // The same steps as draw_line's plain path, but without a cut at an image edge.
        long pen = 0;
        for (const LineChar& c : chars) {
            out.push_back(LaidOutGlyph{loaded.path, loaded.index, c.glyph, static_cast<int>(pen >> 6)});
            pen += cache.glyph(loaded, c.glyph).advance;
        }
        return out;
    }
    // Looping over the member directly keeps the temporary ShapedLine alive until the loop ends.
    for (const ShapedGlyph& g : shape_chars(cache, loaded, chars).glyphs)
        out.push_back(LaidOutGlyph{g.face->path, g.face->index, g.index, static_cast<int>(g.x >> 6)});
    return out;
}

std::string wrap_text(const std::string& text, int width, const std::string& font_path, int font_size) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    LoadedFace& loaded = cache.face_at_size(font_path, font_size);
    // Whole pixels to 26.6: a width of 384 becomes 24576.
    const long limit = static_cast<long>(width) * 64;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        wrap_line(cache, loaded,
                  std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start),
                  limit, out);
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

void draw_text(RgbImage& image, const std::string& text, const std::string& font_path, int font_size, Rgb colour) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    draw_with_face(cache, cache.face_at_size(font_path, font_size), image, text, colour);
}

RgbImage draw_text_band(const std::string& text, int width, const std::function<int(long long)>& band_height,
                        const std::string& font_path, int font_size, Rgb background, Rgb foreground) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    LoadedFace& loaded = cache.face_at_size(font_path, font_size);
    // Counts lines as draw_with_face walks them: a final line feed opens one more, empty line, so
    // "a\nb\n" has three.
    const long long lines = std::count(text.begin(), text.end(), '\n') + 1;
    // `band_height` runs while the lock is held, so it must not call font_metrics or anything else
    // that takes it.
    RgbImage image(width, band_height(lines * metrics_of(loaded).line_height()), background.r, background.g,
                   background.b);
    draw_with_face(cache, loaded, image, text, foreground);
    return image;
}

}  // namespace tallyslip
