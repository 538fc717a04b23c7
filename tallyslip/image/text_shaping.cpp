#include "tallyslip/image/text_shaping.hpp"

#include <fribidi.h>
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "tallyslip/image/font_fallback.hpp"

namespace tallyslip {

namespace {

bool in(char32_t cp, char32_t first, char32_t last) { return cp >= first && cp <= last; }

bool is_mark(char32_t cp) {
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
    default: return false;
    }
}

// A mark drawn on its base, taking no room of its own.
bool is_nonspacing_mark(char32_t cp) {
    const hb_unicode_general_category_t category = hb_unicode_general_category(hb_unicode_funcs_get_default(), cp);
    return category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
           category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

constexpr char32_t kZwj = 0x200D;

bool is_variation_selector(char32_t cp) { return in(cp, 0xFE00, 0xFE0F) || in(cp, 0xE0100, 0xE01EF); }
bool is_emoji_modifier(char32_t cp) { return in(cp, 0x1F3FB, 0x1F3FF); }
bool is_tag(char32_t cp) { return in(cp, 0xE0020, 0xE007F); }
bool is_regional_indicator(char32_t cp) { return in(cp, 0x1F1E6, 0x1F1FF); }

// Characters that show nothing of their own (Unicode's default ignorables):
// a font need not have them, and HarfBuzz hides them.
bool is_ignorable(char32_t cp) {
    return cp == 0x00AD || cp == 0x034F || cp == 0x061C || in(cp, 0x115F, 0x1160) || in(cp, 0x17B4, 0x17B5) ||
           in(cp, 0x180B, 0x180F) || in(cp, 0x200B, 0x200F) || in(cp, 0x202A, 0x202E) || in(cp, 0x2060, 0x206F) ||
           cp == 0x3164 || in(cp, 0xFE00, 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || in(cp, 0x1BCA0, 0x1BCA3) ||
           in(cp, 0x1D173, 0x1D17A) || in(cp, 0xE0000, 0xE0FFF);
}

bool is_jamo_l(char32_t cp) { return in(cp, 0x1100, 0x115F) || in(cp, 0xA960, 0xA97C); }
bool is_jamo_v(char32_t cp) { return in(cp, 0x1160, 0x11A7) || in(cp, 0xD7B0, 0xD7C6); }
bool is_jamo_t(char32_t cp) { return in(cp, 0x11A8, 0x11FF) || in(cp, 0xD7CB, 0xD7FB); }
bool is_syllable(char32_t cp) { return in(cp, 0xAC00, 0xD7A3); }
bool is_syllable_lv(char32_t cp) { return is_syllable(cp) && (cp - 0xAC00) % 28 == 0; }

// Whether `cp` stays in the cluster that `prev` (and `regional_run`
// regional indicators before it) ended: a simplified grapheme cluster rule.
bool continues_cluster(char32_t prev, char32_t cp, int regional_run) {
    if (is_mark(cp) || cp == kZwj || cp == 0x200C || is_variation_selector(cp) || is_emoji_modifier(cp) || is_tag(cp))
        return true;
    if (prev == kZwj) return true;
    if (is_regional_indicator(cp) && is_regional_indicator(prev)) return regional_run % 2 == 1;
    if (is_jamo_l(prev)) return is_jamo_l(cp) || is_jamo_v(cp) || is_syllable(cp);
    if (is_jamo_v(prev) || is_syllable_lv(prev)) return is_jamo_v(cp) || is_jamo_t(cp);
    if (is_jamo_t(prev) || is_syllable(prev)) return is_jamo_t(cp);
    return false;
}

bool right_to_left_or_bidi_control(char32_t cp) {
    const FriBidiCharType type = fribidi_get_bidi_type(cp);
    return type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL || type == FRIBIDI_TYPE_AN ||
           FRIBIDI_IS_EXPLICIT(type) || FRIBIDI_IS_ISOLATE(type) || cp == 0x200E || cp == 0x200F;
}

// An emoji sequence is drawn from the font that makes it one picture.
bool is_sequence(const std::vector<char32_t>& text, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i)
        if (text[i] == kZwj || is_emoji_modifier(text[i]) || is_regional_indicator(text[i]) || is_tag(text[i]) ||
            text[i] == 0x20E3)
            return true;
    return false;
}

// The glyphs that take room when `font` shapes text[first, last).
int advancing_glyphs(hb_buffer_t* buffer, hb_font_t* font, const std::vector<char32_t>& text, size_t first,
                     size_t last) {
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(text.data()),
                             static_cast<int>(text.size()), static_cast<unsigned>(first),
                             static_cast<int>(last - first));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    int n = 0;
    for (unsigned i = 0; i < count; ++i) n += pos[i].x_advance != 0;
    return n;
}

// Ink extents in 26.6 pixels, y up; empty until something is added.
struct Ink {
    long left = 0, right = 0, bottom = 0, top = 0;
    bool empty = true;

    void add(long l, long r, long b, long t) {
        if (l >= r || b >= t) return;
        if (empty) {
            left = l, right = r, bottom = b, top = t, empty = false;
            return;
        }
        left = std::min(left, l), right = std::max(right, r);
        bottom = std::min(bottom, b), top = std::max(top, t);
    }
};

// Adds where glyph `index` of `face` inks with its origin at (x, y).
void add_ink(FontCache& cache, LoadedFace& face, FT_UInt index, long x, long y, Ink& ink) {
    hb_glyph_extents_t e{};
    if (!hb_font_get_glyph_extents(cache.shaper(face), index, &e)) return;
    const long left = x + face.scaled(e.x_bearing), top = y + face.scaled(e.y_bearing);
    ink.add(left, left + face.scaled(e.width), top + face.scaled(e.height), top);
}

enum class MarkSide { Above, Below, Own };

// Where a mark goes on its base, by its combining class: above or below the
// base's ink, or, for the classes that say neither (overlays, Thai and
// other script-specific classes), at the height its own font draws it.
MarkSide mark_side(char32_t cp) {
    switch (hb_unicode_combining_class(hb_unicode_funcs_get_default(), cp)) {
    case HB_UNICODE_COMBINING_CLASS_ATTACHED_BELOW_LEFT:
    case HB_UNICODE_COMBINING_CLASS_ATTACHED_BELOW:
    case HB_UNICODE_COMBINING_CLASS_BELOW_LEFT:
    case HB_UNICODE_COMBINING_CLASS_BELOW:
    case HB_UNICODE_COMBINING_CLASS_BELOW_RIGHT:
    case HB_UNICODE_COMBINING_CLASS_DOUBLE_BELOW:
    case HB_UNICODE_COMBINING_CLASS_IOTA_SUBSCRIPT: return MarkSide::Below;
    case HB_UNICODE_COMBINING_CLASS_ATTACHED_ABOVE:
    case HB_UNICODE_COMBINING_CLASS_ATTACHED_ABOVE_RIGHT:
    case HB_UNICODE_COMBINING_CLASS_ABOVE_LEFT:
    case HB_UNICODE_COMBINING_CLASS_ABOVE:
    case HB_UNICODE_COMBINING_CLASS_ABOVE_RIGHT:
    case HB_UNICODE_COMBINING_CLASS_DOUBLE_ABOVE: return MarkSide::Above;
    default: return MarkSide::Own;
    }
}

// A shaped glyph's cluster and pen position (before its offset).
struct GlyphPlace {
    size_t cluster = 0;
    long origin = 0;  // 26.6 pixels
};

struct Run {
    size_t first = 0, last = 0;
    LoadedFace* face = nullptr;
    FriBidiLevel level = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
};

// The clusters and the sequences' chosen fonts, kept between lines: which
// font makes a sequence one glyph is found by shaping it with each.
class SequenceChoices {
public:
    const FallbackFont* find(const std::u32string& key, bool& known) const {
        auto it = chosen_.find(key);
        known = it != chosen_.end();
        return known ? it->second : nullptr;
    }
    void remember(std::u32string key, const FallbackFont* font) {
        if (chosen_.size() >= 1024) chosen_.clear();
        chosen_.emplace(std::move(key), font);
    }

private:
    std::map<std::u32string, const FallbackFont*> chosen_;
};

SequenceChoices& sequence_choices() {
    static SequenceChoices choices;
    return choices;
}

hb_buffer_t* shaping_buffer() {
    // Used only under the font cache's lock.
    static hb_buffer_t* buffer = [] {
        hb_buffer_t* b = hb_buffer_create();
        if (!hb_buffer_allocation_successful(b)) throw std::bad_alloc();
        return b;
    }();
    return buffer;
}

// The face of a fallback font at the text's size; nullptr when it cannot be
// loaded, so that a broken font file only loses its own characters.
LoadedFace* fallback_face(FontCache& cache, const FallbackFont& font, int pixel_size) {
    try {
        return &cache.face_at_size(font.path, pixel_size, font.index);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Each mark apart shaped alone in its font and set on its base cluster as
// drawn: centred on the cluster's advance, above or below what is inked
// there so far (a gap of 1/16 em between), and taking no room, so the text
// after it stays where it was. Its glyphs follow their cluster's.
void place_marks_apart(FontCache& cache, const std::vector<char32_t>& text, const std::vector<bool>& apart,
                       const std::vector<LoadedFace*>& face_of, const std::vector<hb_script_t>& scripts,
                       const std::vector<GlyphPlace>& places, ShapedLine& line) {
    const size_t n = text.size();
    hb_buffer_t* buffer = shaping_buffer();
    std::vector<std::vector<ShapedGlyph>> marks(line.clusters.size());
    for (size_t c = 0; c < line.clusters.size(); ++c) {
        const ShapedCluster& cluster = line.clusters[c];
        if (std::none_of(apart.begin() + static_cast<long>(cluster.first),
                         apart.begin() + static_cast<long>(cluster.last), [](bool a) { return a; }))
            continue;
        // The cluster's advance starts at its leftmost glyph's pen.
        long left = 0;
        bool found = false;
        Ink ink;
        for (size_t g = 0; g < line.glyphs.size(); ++g) {
            if (places[g].cluster != c) continue;
            left = found ? std::min(left, places[g].origin) : places[g].origin;
            found = true;
            const ShapedGlyph& sg = line.glyphs[g];
            add_ink(cache, *sg.face, sg.index, sg.x, sg.y, ink);
        }
        const long centre = left + cluster.advance / 2;
        for (size_t i = cluster.first; i < cluster.last; ++i) {
            if (!apart[i]) continue;
            LoadedFace& face = *face_of[i];
            hb_buffer_clear_contents(buffer);
            hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(text.data()), static_cast<int>(n),
                                     static_cast<unsigned>(i), 1);
            hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
            hb_buffer_set_script(buffer, scripts[i]);
            hb_buffer_set_flags(buffer, static_cast<hb_buffer_flags_t>(HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES |
                                                                       HB_BUFFER_FLAG_DO_NOT_INSERT_DOTTED_CIRCLE));
            hb_shape(cache.shaper(face), buffer, nullptr, 0);
            hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_DEFAULT);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
            std::vector<ShapedGlyph> glyphs;
            Ink own;
            long mark_pen = 0;
            for (unsigned g = 0; g < count; ++g) {
                const ShapedGlyph sg{&face, info[g].codepoint, mark_pen + face.scaled(pos[g].x_offset),
                                     face.scaled(pos[g].y_offset)};
                add_ink(cache, face, sg.index, sg.x, sg.y, own);
                glyphs.push_back(sg);
                mark_pen += face.scaled(pos[g].x_advance);
            }
            if (glyphs.empty()) continue;
            long dx = centre, dy = 0;
            if (!own.empty) {
                dx = centre - (own.left + own.right) / 2;
                const long gap = static_cast<long>(face.pixel_size) * 64 / 16;
                const MarkSide side = mark_side(text[i]);
                if (!ink.empty && side == MarkSide::Above) dy = ink.top + gap - own.bottom;
                if (!ink.empty && side == MarkSide::Below) dy = ink.bottom - gap - own.top;
                // The next mark on this side stacks on this one.
                ink.add(own.left + dx, own.right + dx, own.bottom + dy, own.top + dy);
            }
            for (ShapedGlyph& sg : glyphs) {
                sg.x += dx;
                sg.y += dy;
                marks[c].push_back(sg);
            }
        }
    }
    std::vector<ShapedGlyph> glyphs;
    glyphs.reserve(line.glyphs.size() + n);
    for (size_t g = 0; g < line.glyphs.size(); ++g) {
        glyphs.push_back(line.glyphs[g]);
        const size_t c = places[g].cluster;
        if (g + 1 < line.glyphs.size() && places[g + 1].cluster == c) continue;
        glyphs.insert(glyphs.end(), marks[c].begin(), marks[c].end());
        marks[c].clear();
    }
    // Marks on a cluster that shaped to no glyph of its own.
    for (const std::vector<ShapedGlyph>& rest : marks) glyphs.insert(glyphs.end(), rest.begin(), rest.end());
    line.glyphs = std::move(glyphs);
}

}  // namespace

bool needs_shaping(const LoadedFace& receipt, char32_t cp, FT_UInt& glyph) {
    glyph = FT_Get_Char_Index(receipt.face, cp);
    if (glyph == 0) return true;
    if (cp < 0x300 || is_syllable(cp) || in(cp, 0x4E00, 0x9FFF)) return false;
    return is_mark(cp) || is_ignorable(cp) || is_jamo_v(cp) || is_jamo_t(cp) || is_regional_indicator(cp) ||
           is_emoji_modifier(cp) || right_to_left_or_bidi_control(cp);
}

ShapedLine shape_line(FontCache& cache, LoadedFace& receipt, const std::vector<char32_t>& text) {
    ShapedLine line;
    const size_t n = text.size();
    if (n == 0) return line;
    const int pixel_size = receipt.pixel_size;
    hb_buffer_t* buffer = shaping_buffer();

    // Clusters.
    std::vector<size_t> cluster_of(n);
    int regional_run = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || !continues_cluster(text[i - 1], text[i], regional_run)) {
            line.clusters.push_back(ShapedCluster{i, i + 1, 0});
        } else {
            line.clusters.back().last = i + 1;
        }
        regional_run = is_regional_indicator(text[i]) ? regional_run + 1 : 0;
        cluster_of[i] = line.clusters.size() - 1;
    }

    // A face for every character, the same for a whole cluster wherever one
    // font has all of it.
    std::vector<LoadedFace*> face_of(n, &receipt);
    // Marks from another font than their base's, drawn on the base apart
    // from its run: its font would draw them as its missing-glyph box.
    std::vector<bool> apart(n, false);
    bool any_apart = false;
    FontFallback& fallback = font_fallback();
    for (const ShapedCluster& c : line.clusters) {
        bool receipt_has_all = true;
        size_t first_shown = n;
        for (size_t i = c.first; i < c.last; ++i) {
            if (is_ignorable(text[i])) continue;
            if (first_shown == n) first_shown = i;
            if (FT_Get_Char_Index(receipt.face, text[i]) == 0) receipt_has_all = false;
        }
        if (receipt_has_all) continue;

        const auto has_all = [&](const FallbackFont& f) {
            for (size_t i = c.first; i < c.last; ++i)
                if (!is_ignorable(text[i]) && !f.has(text[i])) return false;
            return true;
        };
        LoadedFace* chosen = nullptr;
        if (is_sequence(text, c.first, c.last)) {
            const std::u32string key(text.begin() + static_cast<long>(c.first),
                                     text.begin() + static_cast<long>(c.last));
            bool known = false;
            const FallbackFont* font = sequence_choices().find(key, known);
            if (!known) {
                const FallbackFont* first_with_all = nullptr;
                for (const FallbackFont* f : fallback.fonts_with(text[first_shown])) {
                    if (!has_all(*f)) continue;
                    LoadedFace* face = fallback_face(cache, *f, pixel_size);
                    if (!face) continue;
                    if (!first_with_all) first_with_all = f;
                    if (advancing_glyphs(buffer, cache.shaper(*face), text, c.first, c.last) == 1) {
                        font = f;
                        break;
                    }
                }
                if (!font) font = first_with_all;
                sequence_choices().remember(key, font);
            }
            if (font) chosen = fallback_face(cache, *font, pixel_size);
        } else {
            for (const FallbackFont* f : fallback.fonts_with(text[first_shown])) {
                if (!has_all(*f)) continue;
                if ((chosen = fallback_face(cache, *f, pixel_size))) break;
            }
        }
        if (chosen) {
            for (size_t i = c.first; i < c.last; ++i) face_of[i] = chosen;
            continue;
        }
        // No font has the whole cluster: each character in the first font
        // that has it, and the receipt font's box where none has.
        for (size_t i = c.first; i < c.last; ++i) {
            if (is_ignorable(text[i]) || FT_Get_Char_Index(receipt.face, text[i]) != 0) continue;
            LoadedFace* face = nullptr;
            for (const FallbackFont* f : fallback.fonts_with(text[i]))
                if ((face = fallback_face(cache, *f, pixel_size))) break;
            if (face) {
                face_of[i] = face;
            } else if (std::find(line.missing.begin(), line.missing.end(), text[i]) == line.missing.end()) {
                line.missing.push_back(text[i]);
            }
        }
        for (size_t i = first_shown + 1; i < c.last; ++i) {
            if (face_of[i] == face_of[first_shown] || !is_nonspacing_mark(text[i]) ||
                FT_Get_Char_Index(face_of[i]->face, text[i]) == 0)
                continue;
            apart[i] = true;
            any_apart = true;
        }
    }
    // Every face at this line's size (a fallback face may serve two sizes).
    for (LoadedFace* face : face_of)
        if (face->pixel_size != pixel_size) throw std::logic_error("a face changed size while a line was shaped");

    // Directions (Unicode's bidirectional algorithm) where anything is
    // written right to left; left to right otherwise.
    std::vector<FriBidiLevel> levels(n, 0);
    if (std::any_of(text.begin(), text.end(), right_to_left_or_bidi_control)) {
        std::vector<FriBidiCharType> types(n);
        std::vector<FriBidiBracketType> brackets(n);
        const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
        fribidi_get_bidi_types(chars, static_cast<FriBidiStrIndex>(n), types.data());
        fribidi_get_bracket_types(chars, static_cast<FriBidiStrIndex>(n), types.data(), brackets.data());
        FriBidiParType direction = FRIBIDI_PAR_ON;
        if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(n),
                                                 &direction, levels.data()))
            std::fill(levels.begin(), levels.end(), 0);
    }

    // Scripts: common and inherited characters take their neighbours'.
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::vector<hb_script_t> scripts(n);
    hb_script_t last_real = HB_SCRIPT_INVALID;
    for (size_t i = 0; i < n; ++i) {
        hb_script_t s = hb_unicode_script(unicode, text[i]);
        if (s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN) s = last_real;
        else last_real = s;
        scripts[i] = s;
    }
    hb_script_t next_real = HB_SCRIPT_COMMON;
    for (size_t i = n; i-- > 0;) {
        if (scripts[i] == HB_SCRIPT_INVALID) scripts[i] = next_real;
        else next_real = scripts[i];
    }

    // Runs of one face, direction and script; a cluster never splits, but
    // for its marks apart, which a run steps over.
    std::vector<Run> runs;
    for (size_t i = 0; i < n; ++i) {
        if (apart[i]) continue;
        const bool joins =
            !runs.empty() &&
            (cluster_of[i] == cluster_of[runs.back().last - 1] ||
             (runs.back().face == face_of[i] && runs.back().level == levels[i] && runs.back().script == scripts[i]));
        if (joins) {
            runs.back().last = i + 1;
        } else {
            runs.push_back(Run{i, i + 1, face_of[i], levels[i], scripts[i]});
        }
    }

    // Shaping, run by run in the text's order.
    std::vector<std::vector<ShapedGlyph>> shaped(runs.size());
    std::vector<std::vector<GlyphPlace>> places(runs.size());
    std::vector<long> widths(runs.size(), 0);
    // The receipt font's own kerning stays off, as in the lines drawn one
    // glyph after another, so that a line keeps its letters where they were.
    const hb_feature_t no_kerning{HB_TAG('k', 'e', 'r', 'n'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END};
    for (size_t r = 0; r < runs.size(); ++r) {
        const Run& run = runs[r];
        hb_buffer_clear_contents(buffer);
        // The stretches between marks apart, each with the text around it
        // as context; a run without such marks is one stretch.
        for (size_t i = run.first; i < run.last;) {
            size_t end = i;
            while (end < run.last && !apart[end]) ++end;
            hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(text.data()), static_cast<int>(n),
                                     static_cast<unsigned>(i), static_cast<int>(end - i));
            for (i = end; i < run.last && apart[i];) ++i;
        }
        hb_buffer_set_direction(buffer, FRIBIDI_LEVEL_IS_RTL(run.level) ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, run.script);
        hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES);
        const bool receipt_run = run.face == &receipt;
        hb_shape(cache.shaper(*run.face), buffer, receipt_run ? &no_kerning : nullptr, receipt_run ? 1 : 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
        long pen = 0;
        for (unsigned g = 0; g < count; ++g) {
            const long advance = run.face->scaled(pos[g].x_advance);
            shaped[r].push_back(ShapedGlyph{run.face, info[g].codepoint, pen + run.face->scaled(pos[g].x_offset),
                                            run.face->scaled(pos[g].y_offset)});
            pen += advance;
            const size_t at = std::min<size_t>(info[g].cluster, n - 1);
            line.clusters[cluster_of[at]].advance += advance;
            places[r].push_back(GlyphPlace{cluster_of[at], pen - advance});
        }
        widths[r] = pen;
        hb_buffer_set_flags(buffer, HB_BUFFER_FLAG_DEFAULT);
    }

    // Runs in the order they are seen: each stretch at a level or above,
    // from the highest level down to the lowest odd one, is reversed.
    std::vector<size_t> order(runs.size());
    for (size_t r = 0; r < runs.size(); ++r) order[r] = r;
    FriBidiLevel highest = 0, lowest_odd = 255;
    for (const Run& run : runs) {
        highest = std::max(highest, run.level);
        if (run.level % 2) lowest_odd = std::min(lowest_odd, run.level);
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (size_t r = 0; r < order.size();) {
            if (runs[order[r]].level < level) {
                ++r;
                continue;
            }
            size_t end = r;
            while (end < order.size() && runs[order[end]].level >= level) ++end;
            std::reverse(order.begin() + static_cast<long>(r), order.begin() + static_cast<long>(end));
            r = end;
        }
    }

    long pen = 0;
    std::vector<GlyphPlace> glyph_places;
    for (size_t r : order) {
        for (ShapedGlyph g : shaped[r]) {
            g.x += pen;
            line.glyphs.push_back(g);
        }
        for (GlyphPlace p : places[r]) {
            p.origin += pen;
            glyph_places.push_back(p);
        }
        pen += widths[r];
    }
    if (any_apart) place_marks_apart(cache, text, apart, face_of, scripts, glyph_places, line);
    return line;
}

}  // namespace tallyslip
