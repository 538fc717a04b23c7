#include "tallyslip/image/font_render.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyslip {

namespace {

const char* freetype_error_text(FT_Error error) {
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
    static const struct {
        int code;
        const char* text;
    } table[] =
#include FT_ERRORS_H
    for (const auto& entry : table) {
        if (entry.text && entry.code == error) return entry.text;
    }
    return "unknown FreeType error";
}

struct CachedGlyph {
    int left = 0;      // from the pen position to the bitmap's left column
    int top = 0;       // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    long advance = 0;  // 26.6 pixels
    std::vector<std::uint8_t> coverage;
};

// One loaded face and the glyphs it has rasterised so far. The file's identity
// is kept so that a font replaced on disk is loaded afresh.
struct LoadedFace {
    FT_Face face = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    int pixel_size = 0;
    std::map<std::pair<int, FT_UInt>, CachedGlyph> glyphs;

    LoadedFace() = default;
    LoadedFace(const LoadedFace&) = delete;
    LoadedFace& operator=(const LoadedFace&) = delete;
    ~LoadedFace() {
        if (face) FT_Done_Face(face);
    }
};

// A receipt uses a few hundred distinct glyphs; this bound only stops a stream
// of unusual texts from growing the cache without end.
constexpr size_t kMaxCachedGlyphs = 8192;

// What a pixel channel `p` becomes under coverage `a` of a glyph in the
// channel value `target`: the coverage-weighted mean, rounded half away from
// the pixel's own value.
std::uint8_t blend_channel(int target, int p, int a) {
    const int d = target - p;
    return static_cast<std::uint8_t>(p + (d * a + (d >= 0 ? 127 : -127)) / 255);
}

// blend_channel for one target value, as a table indexed [a * 256 + p].
using BlendTable = std::array<std::uint8_t, 256 * 256>;

std::unique_ptr<BlendTable> make_blend_table(int target) {
    auto table = std::make_unique<BlendTable>();
    for (int a = 0; a < 256; ++a) {
        for (int p = 0; p < 256; ++p) (*table)[static_cast<size_t>(a) * 256 + p] = blend_channel(target, p, a);
    }
    return table;
}

// FreeType objects are not safe to share between threads, so every use of
// the library and its faces goes through this one lock.
class FontCache {
public:
    ~FontCache() {
        faces_.clear();
        if (library_) FT_Done_FreeType(library_);
    }

    std::mutex& mutex() { return mutex_; }

    // Callers hold mutex(). Text is nearly always one colour, so the tables
    // are made once and kept.
    const BlendTable& blend_table(std::uint8_t target) {
        auto& table = blend_tables_[target];
        if (!table) table = make_blend_table(target);
        return *table;
    }

    // Callers hold mutex().
    LoadedFace& face_at_size(const std::string& path, int pixel_size) {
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
                library_ = nullptr;
                throw std::runtime_error(std::string("cannot start FreeType: ") + freetype_error_text(error));
            }
        }
        auto it = faces_.find(path);
        if (it != faces_.end() && !same_file(*it->second, st)) {
            faces_.erase(it);
            it = faces_.end();
        }
        if (it == faces_.end()) {
            auto loaded = std::make_unique<LoadedFace>();
            FT_Error error = FT_New_Face(library_, path.c_str(), 0, &loaded->face);
            if (error) {
                loaded->face = nullptr;
                throw std::runtime_error("cannot load font " + path + ": " + freetype_error_text(error));
            }
            loaded->device = st.st_dev;
            loaded->inode = st.st_ino;
            loaded->size = st.st_size;
            loaded->modified = st.st_mtim;
            it = faces_.emplace(path, std::move(loaded)).first;
        }
        LoadedFace& loaded = *it->second;
        if (loaded.pixel_size != pixel_size) {
            FT_Error error = FT_Set_Pixel_Sizes(loaded.face, 0, static_cast<FT_UInt>(pixel_size));
            if (error) {
                throw std::runtime_error("cannot use font " + path + " at " + std::to_string(pixel_size) +
                                         " pixels: " + freetype_error_text(error));
            }
            loaded.pixel_size = pixel_size;
        }
        return loaded;
    }

    // Callers hold mutex(); the face is set to `loaded.pixel_size`.
    const CachedGlyph& glyph(LoadedFace& loaded, FT_UInt index) {
        auto key = std::make_pair(loaded.pixel_size, index);
        auto it = loaded.glyphs.find(key);
        if (it != loaded.glyphs.end()) return it->second;
        if (loaded.glyphs.size() >= kMaxCachedGlyphs) loaded.glyphs.clear();

        FT_Error error = FT_Load_Glyph(loaded.face, index, FT_LOAD_DEFAULT);
        if (!error) error = FT_Render_Glyph(loaded.face->glyph, FT_RENDER_MODE_NORMAL);
        if (error) throw std::runtime_error(std::string("cannot draw a glyph: ") + freetype_error_text(error));

        const FT_GlyphSlot slot = loaded.face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        CachedGlyph g;
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = static_cast<int>(bitmap.width);
        g.rows = static_cast<int>(bitmap.rows);
        g.advance = slot->advance.x;
        g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
        for (int y = 0; y < g.rows; ++y) {
            const unsigned char* src = bitmap.pitch >= 0 ? bitmap.buffer + static_cast<long>(y) * bitmap.pitch
                                                         : bitmap.buffer + static_cast<long>(g.rows - 1 - y) * -bitmap.pitch;
            std::memcpy(g.coverage.data() + static_cast<size_t>(y) * g.width, src, static_cast<size_t>(g.width));
        }
        return loaded.glyphs.emplace(key, std::move(g)).first->second;
    }

private:
    static bool same_file(const LoadedFace& f, const struct stat& st) {
        return f.device == st.st_dev && f.inode == st.st_ino && f.size == st.st_size &&
               f.modified.tv_sec == st.st_mtim.tv_sec && f.modified.tv_nsec == st.st_mtim.tv_nsec;
    }

    std::mutex mutex_;
    std::array<std::unique_ptr<BlendTable>, 256> blend_tables_;
    FT_Library library_ = nullptr;
    std::map<std::string, std::unique_ptr<LoadedFace>> faces_;
};

FontCache& font_cache() {
    static FontCache cache;
    return cache;
}

FontMetrics metrics_of(const LoadedFace& loaded) {
    const FT_Size_Metrics& m = loaded.face->size->metrics;
    // FreeType rounds these to whole pixels already; the ceiling only guards
    // against a font driver that does not.
    return FontMetrics{static_cast<int>((m.ascender + 63) >> 6), static_cast<int>((-m.descender + 63) >> 6)};
}

// Decodes one UTF-8 sequence at `i`, advancing it; malformed bytes give U+FFFD.
char32_t next_code_point(const std::string& s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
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
        ++i;
        return 0xFFFD;
    }
    size_t k = i + 1;
    for (int n = 0; n < extra; ++n, ++k) {
        if (k >= s.size() || (byte(k) & 0xC0) != 0x80) {
            i = k;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    return cp;
}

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

FontMetrics font_metrics(const std::string& font_path, int font_size) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    return metrics_of(cache.face_at_size(font_path, font_size));
}

namespace {

// draw_text with the face already looked up; the caller holds the lock.
void draw_with_face(FontCache& cache, LoadedFace& loaded, RgbImage& image, const std::string& text, Rgb colour) {
    const FontMetrics m = metrics_of(loaded);
    const long pitch = m.line_height();

    const BlendTable* const tables[3] = {&cache.blend_table(colour.r), &cache.blend_table(colour.g),
                                         &cache.blend_table(colour.b)};
    long baseline = m.ascent;
    long pen = 0;  // 26.6 pixels
    size_t i = 0;
    while (i < text.size()) {
        if (baseline - m.ascent >= image.height) break;  // every further line lies below the band
        const char32_t cp = next_code_point(text, i);
        if (cp == U'\n') {
            baseline += pitch;
            pen = 0;
            continue;
        }
        if (cp < 0x20 || cp == 0x7F) continue;
        if ((pen >> 6) >= image.width) continue;  // the rest of this line is cut off
        const FT_UInt index = FT_Get_Char_Index(loaded.face, cp);
        const CachedGlyph& g = cache.glyph(loaded, index);
        blend_glyph(image, g, static_cast<int>(pen >> 6) + g.left, static_cast<int>(baseline) - g.top, tables);
        pen += g.advance;
    }
}

struct MeasuredChar {
    size_t begin = 0, end = 0;  // its bytes in the text
    long advance = 0;           // 26.6 pixels; nothing for what draws nothing
    bool space = false;
};

// Appends `line` (one line, no line feed) to `out`, broken to fit.
void wrap_line(FontCache& cache, LoadedFace& loaded, std::string_view line, long limit, std::string& out) {
    std::vector<MeasuredChar> chars;
    std::string owned(line);
    long total = 0;
    for (size_t i = 0; i < owned.size();) {
        MeasuredChar c;
        c.begin = i;
        const char32_t cp = next_code_point(owned, i);
        c.end = i;
        c.space = cp == U' ';
        if (cp >= 0x20 && cp != 0x7F) c.advance = cache.glyph(loaded, FT_Get_Char_Index(loaded.face, cp)).advance;
        total += c.advance;
        chars.push_back(c);
    }
    size_t start = 0;
    while (total > limit) {
        // The first character that no longer fits.
        size_t k = start;
        long pen = 0;
        while (k < chars.size() && pen + chars[k].advance <= limit) pen += chars[k++].advance;
        size_t cut = k == start ? start + 1 : k;  // a lone character wider than the band stands alone
        size_t resume = cut;
        for (size_t j = k; j > start && k > start; --j) {
            if (j < chars.size() && chars[j].space) {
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
        for (size_t t = start; t < resume; ++t) total -= chars[t].advance;
        start = resume;
        if (start >= chars.size()) return;
        out += '\n';
    }
    out.append(owned, start < chars.size() ? chars[start].begin : owned.size(), std::string::npos);
}

}  // namespace

std::string wrap_text(const std::string& text, int width, const std::string& font_path, int font_size) {
    FontCache& cache = font_cache();
    std::lock_guard lock(cache.mutex());
    LoadedFace& loaded = cache.face_at_size(font_path, font_size);
    const long limit = static_cast<long>(width) * 64;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        wrap_line(cache, loaded, std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start),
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
    const long long lines = std::count(text.begin(), text.end(), '\n') + 1;
    RgbImage image(width, band_height(lines * metrics_of(loaded).line_height()), background.r, background.g,
                   background.b);
    draw_with_face(cache, loaded, image, text, foreground);
    return image;
}

}  // namespace tallyslip
