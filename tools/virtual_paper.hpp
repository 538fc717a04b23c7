#pragma once

// The paper of the virtual printer: draws what an ESC/POS stream prints, one
// dot per pixel, and hands over a page at every cut. Whatever the stream
// holds, a page never grows past MAX_PAGE_ROWS: longer paper is handed over
// in pages of that length, so the memory of one paper stays bounded.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tallyslip/image/png_io.hpp"
#include "tools/escpos_parser.hpp"

namespace tallyslip::vprinter {

// A page of paper: width x height dots, true where a dot is printed.
struct Page {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> dots;  // row by row, 1 = black
    bool cut = true;                 // false: the stream ended before a cut
    bool continued = false;          // the paper reached the page bound and goes on on the next page

    bool black(int x, int y) const { return dots[static_cast<size_t>(y) * width + x] != 0; }
    RgbImage to_image() const;
};

class VirtualPaper : public EscposSink {
public:
    static constexpr int DEFAULT_LINE_SPACING = 30;  // dots, as on common 80 mm printers
    static constexpr int MAX_PAGE_ROWS = 20000;      // 2.5 m of paper at 8 dots per mm
    // Text waiting for its line feed is printed (wrapped) once it reaches
    // this size, as a printer's line buffer would.
    static constexpr std::size_t MAX_PENDING_TEXT = 4096;

    struct Options {
        int width = 576;
        // Font for text commands; empty or unloadable: plain boxes instead.
        std::string font_path;
    };

    using PageHandler = std::function<void(Page&&)>;
    using ReportHandler = std::function<void(const std::string&)>;

    VirtualPaper(Options options, PageHandler on_page, ReportHandler on_report);
    ~VirtualPaper() override;

    // The stream ended: printed but uncut paper comes out as a page marked
    // uncut; paper with nothing printed on it gives none.
    void end_of_stream();

    void initialize() override;
    void text(std::string_view bytes) override;
    void line_feed() override;
    void feed_lines(int n) override;
    void feed_dots(int n) override;
    void set_alignment(int a) override { align_ = a; }
    void set_emphasis(bool on) override { bold_ = on; }
    void set_underline(int thickness) override { underline_ = thickness; }
    void set_print_mode(std::uint8_t mode) override;
    void set_character_size(int w, int h) override {
        char_w_ = w;
        char_h_ = h;
    }
    void set_line_spacing(int dots) override { spacing_ = dots < 0 ? DEFAULT_LINE_SPACING : dots; }
    void raster(int width_bytes, int height, int mode, std::span<const std::uint8_t> data) override;
    void qr_model(int model) override;
    void qr_module_size(int size) override;
    void qr_error_level(int level) override;
    void qr_store(std::span<const std::uint8_t> data) override { qr_data_.assign(data.begin(), data.end()); }
    void qr_print() override;
    void cut(bool full, int feed) override;
    void unknown(std::size_t offset, const std::string& what) override;

private:
    struct Glyphs;

    void reset_modes();
    void flush_line();
    // Makes sure rows [0, rows) exist, never more than MAX_PAGE_ROWS.
    void grow_to(int rows);
    // Makes room for `rows` rows at the current position: when they would
    // pass the page bound, the page so far is handed over first.
    void need(int rows);
    // Moves down the paper, handing over full pages on the way.
    void advance(int rows);
    // Hands over the first `rows` rows as a page that the next one continues;
    // paper with nothing printed on it is only reported.
    void continue_on_next_page(int rows);
    void hand_over(int height, bool cut, bool continued);
    void set_dot(int x, int y);
    int aligned_x(int width) const;

    Options options_;
    PageHandler on_page_;
    ReportHandler on_report_;
    std::unique_ptr<Glyphs> glyphs_;

    std::vector<std::uint8_t> dots_;
    int rows_ = 0;
    int y_ = 0;
    bool printed_ = false;

    std::string line_;  // text waiting for its line feed
    int align_ = 0;
    bool bold_ = false;
    int underline_ = 0;
    int char_w_ = 1, char_h_ = 1;
    int spacing_ = DEFAULT_LINE_SPACING;
    int qr_module_ = 3;
    int qr_level_ = 48;
    std::vector<std::uint8_t> qr_data_;
};

}  // namespace tallyslip::vprinter
