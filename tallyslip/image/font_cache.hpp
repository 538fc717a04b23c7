#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tallyslip/image/font_render.hpp"

struct hb_font_t;

namespace tallyslip {

const char* freetype_error_text(FT_Error error);

// A glyph's coverage bitmap as it is blended onto a band.
struct CachedGlyph {
    int left = 0;  // from the pen position to the bitmap's left column
    int top = 0;   // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    long advance = 0;  // 26.6 pixels
    std::vector<std::uint8_t> coverage;
};

// `g` drawn `factor` times as large (a box filter), its advance too.
CachedGlyph scaled_glyph(const CachedGlyph& g, double factor);

// One loaded face and the glyphs it has rasterised so far. The file's identity
// is kept so that a font replaced on disk is loaded afresh.
struct LoadedFace {
    FT_Face face = nullptr;
    std::string path;
    int index = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    // The size text is drawn at. A colour bitmap face stays at its one
    // strike (strike_size pixels) and its glyphs are scaled to this size.
    int pixel_size = 0;
    bool colour = false;
    int strike_size = 0;
    hb_font_t* shaper = nullptr;  // made on first use; follows the face's size
    std::map<std::pair<int, FT_UInt>, CachedGlyph> glyphs;

    LoadedFace() = default;
    LoadedFace(const LoadedFace&) = delete;
    LoadedFace& operator=(const LoadedFace&) = delete;
    ~LoadedFace();

    // Positions from the shaper (26.6 at the face's own size) in 26.6 pixels
    // at pixel_size.
    long scaled(long value) const {
        return colour ? static_cast<long>(static_cast<long long>(value) * pixel_size / strike_size) : value;
    }
};

// What a pixel channel blends towards one target value under each coverage,
// indexed [coverage * 256 + pixel].
using BlendTable = std::array<std::uint8_t, 256 * 256>;

// Every FreeType face the renderer has opened, with the glyphs drawn so far.
// FreeType objects are not safe to share between threads, so every use of
// the library and its faces goes through the one lock, mutex().
class FontCache {
public:
    ~FontCache();

    std::mutex& mutex() { return mutex_; }

    // Callers hold mutex(). Text is nearly always one colour, so the tables
    // are made once and kept.
    const BlendTable& blend_table(std::uint8_t target);

    // Callers hold mutex(). Face `index` of the file at `pixel_size`; a
    // missing file is an error that names the path.
    LoadedFace& face_at_size(const std::string& path, int pixel_size, int index = 0);

    // Callers hold mutex(); the face is at `loaded.pixel_size`.
    const CachedGlyph& glyph(LoadedFace& loaded, FT_UInt index);

    // Callers hold mutex(); a HarfBuzz font over the face at its present size.
    hb_font_t* shaper(LoadedFace& loaded);

private:
    std::mutex mutex_;
    std::array<std::unique_ptr<BlendTable>, 256> blend_tables_;
    FT_Library library_ = nullptr;
    std::map<std::pair<std::string, int>, std::unique_ptr<LoadedFace>> faces_;
};

FontCache& font_cache();

FontMetrics metrics_of(const LoadedFace& loaded);

}  // namespace tallyslip
