/*
 * Turns printer commands into dots, one byte per dot, and passes finished pages to a handler. Text
 * gathers in line_ until a line feed, a full buffer or a command that prints, feeds or cuts
 * flushes it. Drawing then follows one order: need() makes the rows exist, set_dot() marks them
 * relative to y_, printed_ is set and advance() moves on. rows_ says how many rows of dots_ exist,
 * while y_ may run ahead of it over blank paper. Both need() and advance() can hand over a page
 * and move y_, so positions have to be read after them. end_of_stream() brings out the last uncut
 * paper.
 */
#include "tools/virtual_paper.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <qrencode.h>

#include <algorithm>
#include <cstring>

namespace tallyslip::vprinter {

RgbImage Page::to_image() const {
    RgbImage image(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        const std::uint8_t* src = dots.data() + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            // Only printed dots are written, as three zero bytes for black; other pixels keep what
            // the RgbImage constructor gave them.
            if (src[x]) std::memset(row + 3 * x, 0, 3);
        }
    }
    return image;
}

// The font for text commands, loaded once per paper.
struct VirtualPaper::Glyphs {
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    explicit Glyphs(const std::string& path) {
        if (path.empty() || FT_Init_FreeType(&library) != 0) return;
        // A failed load leaves face null, which is what usable() tests; the library handle stays
        // set and is released by the destructor.
        if (FT_New_Face(library, path.c_str(), 0, &face) != 0) face = nullptr;
    }
    ~Glyphs() {
        // The face goes first because it belongs to the library released after it.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
    bool usable() const { return face != nullptr; }
};

namespace {

constexpr int BASE_TEXT_SIZE = 24;  // dots, the height of the printers' font A
constexpr int BOX_ADVANCE = 12;

// UTF-8 to code points; a byte that does not start a valid sequence stands
// for itself, so that any stream still prints something.
std::vector<char32_t> decode_utf8(const std::string& s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The top bits of the first byte give the sequence length, 0 meaning it cannot start one.
        // For 0xC3 0xA9, 0xC3 >> 5 is 6, so the length is 2 and cp starts as 3; the second byte
        // makes it (3 << 6) | 0x29 = 0xE9.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 2) ok = false;
            else cp = (cp << 6) | (c & 0x3f);
        }
        if (!ok) {
            // Only one byte is used up, so the bytes after it get their own chance to start a
            // character.
            out.push_back(b);
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

}  // namespace

VirtualPaper::VirtualPaper(Options options, PageHandler on_page, ReportHandler on_report)
    : options_(std::move(options)), on_page_(std::move(on_page)), on_report_(std::move(on_report)) {
    // Row offsets and alignment are computed from the width, so it must be positive before
    // anything is drawn.
    if (options_.width <= 0) options_.width = 576;
    glyphs_ = std::make_unique<Glyphs>(options_.font_path);
}

VirtualPaper::~VirtualPaper() = default;

// Resets modes and drops unprinted text and stored QR data, but leaves y_, dots_ and printed_
// alone: an initialise in mid-receipt goes on on the same page.
void VirtualPaper::reset_modes() {
    line_.clear();
    align_ = 0;
    bold_ = false;
    underline_ = 0;
    char_w_ = char_h_ = 1;
    spacing_ = DEFAULT_LINE_SPACING;
    qr_module_ = 3;
    qr_level_ = 48;
    qr_data_.clear();
}

void VirtualPaper::initialize() { reset_modes(); }

void VirtualPaper::grow_to(int rows) {
    rows = std::min(rows, MAX_PAGE_ROWS);
    if (rows > rows_) {
        // The width never changes, so rows already drawn keep their place and the new ones arrive
        // blank.
        dots_.resize(static_cast<size_t>(rows) * options_.width, 0);
        rows_ = rows;
    }
}

void VirtualPaper::need(int rows) {
    rows = std::clamp(rows, 0, MAX_PAGE_ROWS);
    // With y_ at 19990 and 30 rows wanted, 20020 passes the bound, so 19990 rows are handed over
    // and drawing starts at row 0. At y_ 0 there is nothing above to hand over, and doing so would
    // gain no room.
    if (y_ > 0 && y_ + rows > MAX_PAGE_ROWS) continue_on_next_page(y_);
    grow_to(y_ + rows);
}

void VirtualPaper::advance(int rows) {
    // Only the position moves here; the blank rows are made later by need() or hand_over(). If y_
    // comes to 45000, two stretches of 20000 rows are taken off and 5000 remain. The second has
    // nothing printed on it, so it is only reported.
    y_ += std::max(rows, 0);
    while (y_ > MAX_PAGE_ROWS) continue_on_next_page(MAX_PAGE_ROWS);
}

void VirtualPaper::continue_on_next_page(int rows) {
    if (printed_) {
        hand_over(rows, false, true);
    } else {
        // Fed but never printed on: writing it would only fill the disk.
        if (on_report_) on_report_(std::to_string(rows) + " rows of blank paper past the page bound; no page written");
        dots_.clear();
        rows_ = 0;
    }
    // hand_over() leaves y_ to its callers; what remains here is the feed that carries over to the
    // next page.
    y_ -= rows;
}

void VirtualPaper::hand_over(int height, bool cut, bool continued) {
    Page page;
    page.width = options_.width;
    page.height = height;
    // Growing adds fed but undrawn rows, and the resize then fixes the size at exactly height x
    // width, which Page::black() relies on.
    grow_to(height);
    dots_.resize(static_cast<size_t>(height) * options_.width);
    page.dots = std::move(dots_);
    page.cut = cut;
    page.continued = continued;
    // A moved-from vector has unspecified contents; it must be empty so that the next page grows
    // from blank rows.
    dots_.clear();
    dots_.shrink_to_fit();
    rows_ = 0;
    printed_ = false;
    if (on_page_) on_page_(std::move(page));
}

void VirtualPaper::set_dot(int x, int y) {
    // Clips to the rows that exist. Callers rely on this for images wider than the paper, bold's
    // extra dot and glyph parts outside their line.
    if (x < 0 || x >= options_.width || y < 0 || y >= rows_) return;
    dots_[static_cast<size_t>(y) * options_.width + x] = 1;
}

int VirtualPaper::aligned_x(int width) const {
    // Content as wide as the paper or wider starts at 0, so only its right side is lost. On 576
    // dots, a width of 200 starts at 188 centred and at 376 on the right.
    if (width >= options_.width || align_ == 0) return 0;
    return align_ == 1 ? (options_.width - width) / 2 : options_.width - width;
}

void VirtualPaper::set_print_mode(std::uint8_t mode) {
    // One byte sets all four modes, so a clear bit switches its mode off: 0x30 gives double width
    // and height and ends bold and underline.
    bold_ = mode & 0x08;
    char_h_ = (mode & 0x10) ? 2 : 1;
    char_w_ = (mode & 0x20) ? 2 : 1;
    underline_ = (mode & 0x80) ? 1 : 0;
}

namespace {

// How many bytes at the end of `s` are the start of a UTF-8 sequence that is
// not complete yet (0 to 3).
size_t incomplete_utf8_tail(const std::string& s) {
    // A tail ending in 0xE2 0x82 passes over 0x82, finds a lead byte of length 3 at back 2, and
    // gives 2. Three bytes suffice, since the longest sequence has four.
    for (size_t back = 1; back <= std::min<size_t>(3, s.size()); ++back) {
        auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        return len > back ? back : 0;
    }
    return 0;
}

}  // namespace

void VirtualPaper::text(std::string_view bytes) {
    while (!bytes.empty()) {
        // line_ is shorter than the limit whenever the loop starts, as at most 3 bytes are kept
        // after a flush, so each pass takes at least one byte.
        size_t take = std::min(bytes.size(), MAX_PENDING_TEXT - line_.size());
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (line_.size() < MAX_PENDING_TEXT) break;
        // The line buffer is full: print what it holds, keeping a character
        // that is still arriving for the next line.
        size_t keep = incomplete_utf8_tail(line_);
        // Saved first because flush_line() empties line_.
        std::string rest = line_.substr(line_.size() - keep);
        line_.resize(line_.size() - keep);
        flush_line();
        line_ = std::move(rest);
    }
}

void VirtualPaper::line_feed() {
    // flush_line() moves down by itself, so spacing is added only for an empty line.
    if (!line_.empty()) flush_line();
    else advance(spacing_);
}

void VirtualPaper::feed_lines(int n) {
    if (!line_.empty()) flush_line();
    advance(n * spacing_);
}

void VirtualPaper::feed_dots(int n) {
    if (!line_.empty()) flush_line();
    advance(n);
}

void VirtualPaper::flush_line() {
    std::vector<char32_t> cps = decode_utf8(line_);
    line_.clear();
    FT_Face face = glyphs_->usable() ? glyphs_->face : nullptr;
    int ascent = BASE_TEXT_SIZE * char_h_, descent = 0;
    if (face) {
        FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(BASE_TEXT_SIZE * char_w_),
                           static_cast<FT_UInt>(BASE_TEXT_SIZE * char_h_));
        // FreeType gives metrics in 1/64 pixel, hence the shift; the descender is negative below
        // the baseline and is negated first.
        ascent = static_cast<int>(face->size->metrics.ascender >> 6);
        descent = static_cast<int>(-face->size->metrics.descender >> 6);
    }
    const int text_height = ascent + descent;
    // Tall text widens the line so that rows do not overlap: double-height boxes take 48 dots even
    // at a spacing of 30.
    const int line_height = std::max(spacing_, text_height);

    // Must agree with the steps of the drawing loop below, or aligned text and wrapping would be
    // off.
    auto advance_of = [&](char32_t cp) {
        if (!face) return BOX_ADVANCE * char_w_;
        if (FT_Load_Char(face, cp, FT_LOAD_DEFAULT) != 0) return BOX_ADVANCE * char_w_;
        return static_cast<int>(face->glyph->advance.x >> 6);
    };

    // Printers wrap a line that is wider than the paper.
    size_t start = 0;
    while (start < cps.size()) {
        size_t end = start;
        int width = 0;
        while (end < cps.size()) {
            int a = advance_of(cps[end]);
            // At least one character is taken even if it is wider than the paper; otherwise the
            // loop would never end. Boxes 12 dots wide fit 48 to a 576-dot line.
            if (end > start && width + a > options_.width) break;
            width += a;
            ++end;
        }
        need(line_height);
        // Read after need(), which may have set y_ back to 0 on a new page.
        const int baseline = y_ + ascent;
        int x = aligned_x(width);
        const int x0 = x;
        for (size_t i = start; i < end; ++i) {
            if (!face || FT_Load_Char(face, cps[i], FT_LOAD_RENDER) != 0) {
                const int w = BOX_ADVANCE * char_w_ - 2, top = y_ + 2, bottom = y_ + BASE_TEXT_SIZE * char_h_ - 2;
                if (cps[i] != U' ') {
                    for (int xx = x + 1; xx < x + w; ++xx) {
                        set_dot(xx, top);
                        set_dot(xx, bottom);
                    }
                    for (int yy = top; yy <= bottom; ++yy) {
                        set_dot(x + 1, yy);
                        set_dot(x + w - 1, yy);
                    }
                }
                x += BOX_ADVANCE * char_w_;
                continue;
            }
            const FT_Bitmap& bm = face->glyph->bitmap;
            const int left = x + face->glyph->bitmap_left, top = baseline - face->glyph->bitmap_top;
            for (unsigned r = 0; r < bm.rows; ++r) {
                for (unsigned c = 0; c < bm.width; ++c) {
                    // The bitmap holds grey coverage, cut at half to give dots; rows are pitch
                    // bytes apart, which can differ from the width.
                    if (bm.buffer[r * bm.pitch + c] >= 128) {
                        set_dot(left + static_cast<int>(c), top + static_cast<int>(r));
                        if (bold_) set_dot(left + static_cast<int>(c) + 1, top + static_cast<int>(r));
                    }
                }
            }
            x += static_cast<int>(face->glyph->advance.x >> 6);
        }
        for (int t = 0; t < underline_; ++t) {
            for (int xx = x0; xx < x; ++xx) set_dot(xx, baseline + 2 + t);
        }
        // Set after need(), because a page handed over there clears the flag. A line of spaces
        // counts as printed too.
        printed_ = true;
        advance(line_height);
        start = end;
    }
    if (cps.empty()) advance(line_height);
}

void VirtualPaper::raster(int width_bytes, int height, int mode, std::span<const std::uint8_t> data) {
    if (!line_.empty()) flush_line();
    const int sx = (mode & 1) ? 2 : 1, sy = (mode & 2) ? 2 : 1;
    // 48 bytes make 384 dots, or 768 with mode bit 0 set, which a 576-dot paper cuts. The caller
    // must supply height x width_bytes bytes of data.
    const int width = width_bytes * 8 * sx;
    if (width > options_.width && on_report_) {
        on_report_("raster image " + std::to_string(width) + " dots wide is cut at the paper's " +
                   std::to_string(options_.width) + " dots");
    }
    const int x0 = aligned_x(width);
    // Row by row, so that an image longer than a page goes on on the next.
    for (int r = 0; r < height; ++r) {
        // Asks for both rows of a doubled line at once, so a page break cannot split it.
        need(sy);
        const std::uint8_t* row = data.data() + static_cast<size_t>(r) * width_bytes;
        for (int bx = 0; bx < width_bytes; ++bx) {
            std::uint8_t byte = row[bx];
            if (!byte) continue;
            for (int bit = 0; bit < 8; ++bit) {
                // The highest bit is leftmost: unscaled, 0x81 in byte 2 sets dots 16 and 23 of the
                // image.
                if (!(byte & (0x80 >> bit))) continue;
                for (int dy = 0; dy < sy; ++dy) {
                    for (int dx = 0; dx < sx; ++dx) set_dot(x0 + (bx * 8 + bit) * sx + dx, y_ + dy);
                }
            }
        }
        if (width_bytes > 0) printed_ = true;
        advance(sy);
    }
}

void VirtualPaper::qr_model(int model) {
    if (model != 50 && on_report_) on_report_("QR model " + std::to_string(model) + " is drawn as model 2");
}

void VirtualPaper::qr_module_size(int size) {
    // A refused size leaves the earlier one in force. At 16, the largest symbol of 177 modules
    // plus quiet zone is 2960 dots high, well within a page.
    if (size < 1 || size > 16) {
        if (on_report_) on_report_("QR module size " + std::to_string(size) + " is not 1-16; ignored");
        return;
    }
    qr_module_ = size;
}

void VirtualPaper::qr_error_level(int level) {
    // qr_print() indexes a table of four with this value less 48, so nothing outside the range may
    // be stored.
    if (level < 48 || level > 51) {
        if (on_report_) on_report_("QR error level " + std::to_string(level) + " is not 48-51; ignored");
        return;
    }
    qr_level_ = level;
}

void VirtualPaper::qr_print() {
    if (!line_.empty()) flush_line();
    if (qr_data_.empty()) {
        if (on_report_) on_report_("QR print without stored data; nothing printed");
        return;
    }
    static const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
    // Version 0 lets the library choose the smallest symbol that fits. The stored data is kept, so
    // it can be printed again.
    QRcode* code = QRcode_encodeData(static_cast<int>(qr_data_.size()), qr_data_.data(), 0, levels[qr_level_ - 48]);
    if (!code) {
        if (on_report_)
            on_report_("QR data of " + std::to_string(qr_data_.size()) + " bytes cannot be encoded; nothing printed");
        return;
    }
    // The quiet zone is part of the symbol: without it no reader finds the code.
    const int quiet = 4, modules = code->width + 2 * quiet, side = modules * qr_module_;
    const int x0 = aligned_x(side);
    // Room for the whole symbol is asked for at once, since a code split over two pages could not
    // be read. With 21 modules of 3 dots, side is 29 * 3 = 87.
    need(side);
    for (int my = 0; my < code->width; ++my) {
        for (int mx = 0; mx < code->width; ++mx) {
            // The lowest bit of each module byte is its colour, 1 for black; the other bits are
            // the library's own marks.
            if (!(code->data[my * code->width + mx] & 1)) continue;
            for (int dy = 0; dy < qr_module_; ++dy) {
                for (int dx = 0; dx < qr_module_; ++dx) {
                    set_dot(x0 + (mx + quiet) * qr_module_ + dx, y_ + (my + quiet) * qr_module_ + dy);
                }
            }
        }
    }
    QRcode_free(code);
    printed_ = true;
    advance(side);
}

void VirtualPaper::cut(bool, int feed) {
    if (!line_.empty()) flush_line();
    // The feed comes before the height is taken, so it belongs to the page being cut and may
    // itself fill pages.
    advance(feed);
    // Even a cut on blank paper gives a page, at least one row high.
    const int height = std::max(y_, 1);
    y_ = 0;
    hand_over(height, true, false);
}

void VirtualPaper::end_of_stream() {
    line_.clear();  // text still in the buffer never reached the paper
    // Unlike a cut, the end of the stream drops paper that was fed but not printed on.
    if (!printed_) {
        dots_.clear();
        rows_ = y_ = 0;
        return;
    }
    const int height = std::max(y_, 1);
    y_ = 0;
    hand_over(height, false, false);
}

void VirtualPaper::unknown(std::size_t offset, const std::string& what) {
    if (on_report_) on_report_("at byte " + std::to_string(offset) + ": " + what);
}

}  // namespace tallyslip::vprinter
