/*
 * Loads fonts through FreeType, keeps the faces with their rendered glyphs, and gives HarfBuzz a
 * shaper for each face that needs one. face_at_size() has to come first: it finds or loads the
 * face and sets its current size, which glyph() uses for rendering and in its cache key. Callers
 * that ask for the same path and index share one face, so a request for another size also changes
 * it for whoever still holds the earlier reference. Colour bitmap fonts stay at one strike, and
 * their glyphs are scaled to the text's size before they are cached.
 */
#include "tallyslip/image/font_cache.hpp"

#include FT_BITMAP_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tallyslip {

// Expands FreeType's own error list into a static table: undefining the include guard lets the
// header be read again, and the macros shape each entry as {code, text}, closed by a {0, nullptr}
// row.
const char* freetype_error_text(FT_Error error) {
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
    { 0, nullptr }        \
    }                     \
    ;
    static const struct {
        int code;
        const char* text;
    } table[] =
#include FT_ERRORS_H
        for (const auto& entry : table) {
        // The closing row has no text and is passed over.
        if (entry.text && entry.code == error) return entry.text;
    }
    return "unknown FreeType error";
}

// The shaper holds its own reference to the face, so the face itself goes only when both have been
// released.
LoadedFace::~LoadedFace() {
    if (shaper) hb_font_destroy(shaper);
    if (face) FT_Done_Face(face);
}

namespace {

// A receipt uses a few hundred distinct glyphs; this bound only stops a stream
// of unusual texts from growing the cache without end.
constexpr size_t kMaxCachedGlyphs = 8192;

// What a pixel channel `p` becomes under coverage `a` of a glyph in the
// channel value `target`: the coverage-weighted mean, rounded half away from
// the pixel's own value.
std::uint8_t blend_channel(int target, int p, int a) {
    const int d = target - p;
    // Integer division cuts towards zero, so the 127 takes the sign of d to round both directions
    // alike. Black (0) over white (255) at coverage 128: (-32640 - 127) / 255 = -128, giving 127;
    // at coverage 255 it gives exactly 0.
    return static_cast<std::uint8_t>(p + (d * a + (d >= 0 ? 127 : -127)) / 255);
}

// Indexed by coverage * 256 + pixel value, which replaces the division per pixel by one lookup.
std::unique_ptr<BlendTable> make_blend_table(int target) {
    auto table = std::make_unique<BlendTable>();
    for (int a = 0; a < 256; ++a) {
        for (int p = 0; p < 256; ++p) (*table)[static_cast<size_t>(a) * 256 + p] = blend_channel(target, p, a);
    }
    return table;
}

// Device and inode tell a file put in the place of another; size and modification time tell one
// rewritten in place.
bool same_file(const LoadedFace& f, const struct stat& st) {
    return f.device == st.st_dev && f.inode == st.st_ino && f.size == st.st_size &&
           f.modified.tv_sec == st.st_mtim.tv_sec && f.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// A colour emoji is printed in one ink: how dark each pixel of it is over
// white paper, from FreeType's premultiplied BGRA.
// Row `y` from the top, whichever way FreeType stored the rows.
const unsigned char* bitmap_row(const FT_Bitmap& bitmap, int y) {
    // With a negative pitch the top row lies last in memory: for 10 rows and a pitch of -4, row 0
    // starts at byte 36.
    const int rows = static_cast<int>(bitmap.rows);
    return bitmap.pitch >= 0 ? bitmap.buffer + static_cast<long>(y) * bitmap.pitch
                             : bitmap.buffer + static_cast<long>(rows - 1 - y) * -bitmap.pitch;
}

// Over white, a premultiplied channel c shows as c + 255 - a, so its darkness is a - c; the luma
// stands in for c. Opaque white gives 255 - 255 = 0, opaque black 255, and black at alpha 128
// gives 128.
std::vector<std::uint8_t> darkness_of_colour(const FT_Bitmap& bitmap) {
    const int width = static_cast<int>(bitmap.width);
    const int rows = static_cast<int>(bitmap.rows);
    std::vector<std::uint8_t> out(static_cast<size_t>(width) * rows);
    for (int y = 0; y < rows; ++y) {
        const unsigned char* src = bitmap_row(bitmap, y);
        for (int x = 0; x < width; ++x) {
            const int b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2], a = src[4 * x + 3];
            const int luma = (299 * r + 587 * g + 114 * b + 500) / 1000;
            out[static_cast<size_t>(y) * width + x] = static_cast<std::uint8_t>(std::clamp(a - luma, 0, 255));
        }
    }
    return out;
}

// Copied row by row because the pitch may be negative or wider than the row; the result is packed,
// top row first.
std::vector<std::uint8_t> coverage_of(const FT_Bitmap& bitmap) {
    const int width = static_cast<int>(bitmap.width);
    const int rows = static_cast<int>(bitmap.rows);
    std::vector<std::uint8_t> out(static_cast<size_t>(width) * rows);
    for (int y = 0; y < rows; ++y) {
        std::memcpy(out.data() + static_cast<size_t>(y) * width, bitmap_row(bitmap, y), static_cast<size_t>(width));
    }
    return out;
}

}  // namespace

// The box grows outwards to whole pixels so that no scaled edge is cut off. With left 3, width 100
// and factor 0.25 the glyph spans 0.75 to 25.75, so left becomes 0 and width 26. An empty glyph
// becomes one or more blank pixels and keeps its scaled advance.
CachedGlyph scaled_glyph(const CachedGlyph& g, double factor) {
    CachedGlyph out;
    out.advance = std::lround(g.advance * factor);
    const double left = g.left * factor, top = g.top * factor;
    out.left = static_cast<int>(std::floor(left));
    out.top = static_cast<int>(std::ceil(top));
    out.width = std::max(1, static_cast<int>(std::ceil(left + g.width * factor)) - out.left);
    out.rows = std::max(1, out.top - static_cast<int>(std::floor(top - g.rows * factor)));
    out.coverage.assign(static_cast<size_t>(out.width) * out.rows, 0);
    if (g.width == 0 || g.rows == 0) return out;
    // Box filter: each source pixel spreads over the output pixels it falls
    // on, by the area of overlap.
    std::vector<double> sums(out.coverage.size(), 0.0);
    for (int sy = 0; sy < g.rows; ++sy) {
        // `top` counts upwards from the baseline, rows downwards. A scaled top of 18.4 gives
        // out.top 19, so the first source row starts 0.6 of a pixel down.
        const double y0 = (out.top - top) + sy * factor, y1 = y0 + factor;
        for (int sx = 0; sx < g.width; ++sx) {
            const std::uint8_t v = g.coverage[static_cast<size_t>(sy) * g.width + sx];
            if (!v) continue;
            const double x0 = (left - out.left) + sx * factor, x1 = x0 + factor;
            for (int oy = std::max(0, static_cast<int>(y0)); oy < out.rows && oy < y1; ++oy) {
                const double hy = std::min<double>(oy + 1, y1) - std::max<double>(oy, y0);
                if (hy <= 0) continue;
                for (int ox = std::max(0, static_cast<int>(x0)); ox < out.width && ox < x1; ++ox) {
                    const double wx = std::min<double>(ox + 1, x1) - std::max<double>(ox, x0);
                    // Overlaps are measured in output pixels, so those over a fully covered pixel
                    // add up to 1 and the sum needs no division.
                    if (wx > 0) sums[static_cast<size_t>(oy) * out.width + ox] += v * hy * wx;
                }
            }
        }
    }
    for (size_t i = 0; i < sums.size(); ++i)
        out.coverage[i] = static_cast<std::uint8_t>(std::min(255L, std::lround(sums[i])));
    return out;
}

FontCache::~FontCache() {
    // The faces go first: FT_Done_FreeType also destroys faces still open, and ~LoadedFace would
    // then release them again.
    faces_.clear();
    if (library_) FT_Done_FreeType(library_);
}

const BlendTable& FontCache::blend_table(std::uint8_t target) {
    auto& table = blend_tables_[target];
    if (!table) table = make_blend_table(target);
    return *table;
}

// The file is checked on each call, so a font replaced on disk is loaded afresh. That drops the
// old face with its glyphs and shaper, and references to them end there.
LoadedFace& FontCache::face_at_size(const std::string& path, int pixel_size, int index) {
    if (pixel_size <= 0) throw std::invalid_argument("font size must be a positive number of pixels");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw std::runtime_error("font file not found: " + path);
        throw std::system_error(err, std::generic_category(), "cannot read font file " + path);
    }
    if (!library_) {
        FT_Error error = FT_Init_FreeType(&library_);
        if (error) {
            // Keeps the destructor off a library that never started and lets the next call try
            // again.
            library_ = nullptr;
            throw std::runtime_error(std::string("cannot start FreeType: ") + freetype_error_text(error));
        }
    }
    const auto key = std::make_pair(path, index);
    auto it = faces_.find(key);
    if (it != faces_.end() && !same_file(*it->second, st)) {
        faces_.erase(it);
        it = faces_.end();
    }
    if (it == faces_.end()) {
        // Enters the map only when complete; a throw before that frees the face and leaves no
        // entry.
        auto loaded = std::make_unique<LoadedFace>();
        FT_Error error = FT_New_Face(library_, path.c_str(), index, &loaded->face);
        if (error) {
            loaded->face = nullptr;
            throw std::runtime_error("cannot load font " + path + ": " + freetype_error_text(error));
        }
        loaded->path = path;
        loaded->index = index;
        loaded->device = st.st_dev;
        loaded->inode = st.st_ino;
        loaded->size = st.st_size;
        loaded->modified = st.st_mtim;
        // A font of colour bitmaps only (no outlines) comes in fixed strikes:
        // the largest is drawn and scaled down to the text's size.
        if (FT_HAS_COLOR(loaded->face) && !FT_IS_SCALABLE(loaded->face) && loaded->face->num_fixed_sizes > 0) {
            // Sizes are in 1/64 pixel, which strike_size rounds to whole pixels: 6976 becomes
            // (6976 + 32) >> 6 = 109. It must be positive because glyph() divides by it.
            int best = 0;
            for (int i = 1; i < loaded->face->num_fixed_sizes; ++i)
                if (loaded->face->available_sizes[i].y_ppem > loaded->face->available_sizes[best].y_ppem) best = i;
            error = FT_Select_Size(loaded->face, best);
            if (error) throw std::runtime_error("cannot use font " + path + ": " + freetype_error_text(error));
            loaded->colour = true;
            loaded->strike_size = static_cast<int>((loaded->face->available_sizes[best].y_ppem + 32) >> 6);
            if (loaded->strike_size <= 0) throw std::runtime_error("cannot use font " + path + ": no usable strike");
        }
        it = faces_.emplace(key, std::move(loaded)).first;
    }
    LoadedFace& loaded = *it->second;
    // A colour face keeps its strike, so only the number changes here, and glyph() takes its scale
    // from that.
    if (loaded.pixel_size != pixel_size) {
        if (!loaded.colour) {
            FT_Error error = FT_Set_Pixel_Sizes(loaded.face, 0, static_cast<FT_UInt>(pixel_size));
            if (error) {
                throw std::runtime_error("cannot use font " + path + " at " + std::to_string(pixel_size) +
                                         " pixels: " + freetype_error_text(error));
            }
            // HarfBuzz keeps the scale it read from the face and must be told of the new one, or
            // it would go on shaping at the old size.
            if (loaded.shaper) hb_ft_font_changed(loaded.shaper);
        }
        // Recorded after FreeType accepts the size, so a refused one is not taken for current on
        // the next call.
        loaded.pixel_size = pixel_size;
    }
    return loaded;
}

// The size is part of the key, so one glyph at 24 and at 32 pixels makes two entries.
const CachedGlyph& FontCache::glyph(LoadedFace& loaded, FT_UInt index) {
    auto key = std::make_pair(loaded.pixel_size, index);
    auto it = loaded.glyphs.find(key);
    if (it != loaded.glyphs.end()) return it->second;
    // Drops the glyphs of all sizes of this face, which ends references returned by earlier calls.
    if (loaded.glyphs.size() >= kMaxCachedGlyphs) loaded.glyphs.clear();

    FT_Error error = FT_Load_Glyph(loaded.face, index, loaded.colour ? FT_LOAD_COLOR : FT_LOAD_DEFAULT);
    if (!error && loaded.face->glyph->format != FT_GLYPH_FORMAT_BITMAP)
        error = FT_Render_Glyph(loaded.face->glyph, FT_RENDER_MODE_NORMAL);
    if (error) throw std::runtime_error(std::string("cannot draw a glyph: ") + freetype_error_text(error));

    const FT_GlyphSlot slot = loaded.face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    CachedGlyph g;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(bitmap.width);
    g.rows = static_cast<int>(bitmap.rows);
    g.advance = slot->advance.x;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
        g.coverage = darkness_of_colour(bitmap);
    } else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        g.coverage = coverage_of(bitmap);
    } else {
        // A monochrome strike of a bitmap font: one bit a pixel.
        FT_Bitmap gray;
        FT_Bitmap_Init(&gray);
        error = FT_Bitmap_Convert(library_, &bitmap, &gray, 1);
        if (error) throw std::runtime_error(std::string("cannot draw a glyph: ") + freetype_error_text(error));
        // The conversion leaves one byte per pixel, 0 or 1 for a monochrome source, while coverage
        // runs from 0 to 255.
        for (unsigned i = 0; i < gray.rows * static_cast<unsigned>(std::abs(gray.pitch)); ++i)
            gray.buffer[i] = gray.buffer[i] ? 255 : 0;
        g.width = static_cast<int>(gray.width);
        g.rows = static_cast<int>(gray.rows);
        g.coverage = coverage_of(gray);
        FT_Bitmap_Done(library_, &gray);
    }
    // Text of 32 pixels from a 109-pixel strike is scaled by 32 / 109, about 0.29, once per glyph
    // and size.
    if (loaded.colour) g = scaled_glyph(g, static_cast<double>(loaded.pixel_size) / loaded.strike_size);
    return loaded.glyphs.emplace(key, std::move(g)).first->second;
}

// The load flags have to match those in glyph(), or text would be spaced for other glyph shapes
// than are drawn. For a colour face the size change in face_at_size() is skipped, so the shaper
// stays at the strike's size whatever pixel_size says.
hb_font_t* FontCache::shaper(LoadedFace& loaded) {
    if (!loaded.shaper) {
        loaded.shaper = hb_ft_font_create_referenced(loaded.face);
        // Advances as the glyph cache has them: hinted, whole pixels.
        hb_ft_font_set_load_flags(loaded.shaper, loaded.colour ? FT_LOAD_COLOR : FT_LOAD_DEFAULT);
    }
    return loaded.shaper;
}

FontCache& font_cache() {
    static FontCache cache;
    return cache;
}

// Reads the size the face has now, so it belongs after face_at_size(); for a colour face that is
// the strike's size. FreeType gives the descender as negative below the baseline, hence the sign
// change: -448 becomes (448 + 63) >> 6 = 7 pixels.
FontMetrics metrics_of(const LoadedFace& loaded) {
    const FT_Size_Metrics& m = loaded.face->size->metrics;
    // FreeType rounds these to whole pixels already; the ceiling only guards
    // against a font driver that does not.
    return FontMetrics{static_cast<int>((m.ascender + 63) >> 6), static_cast<int>((-m.descender + 63) >> 6)};
}

}  // namespace tallyslip
