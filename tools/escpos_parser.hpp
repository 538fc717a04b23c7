#pragma once

// A streaming reader of ESC/POS: bytes go in as they arrive, in pieces of any
// size, and come out as calls on a sink. It understands what receipts use
// (initialise, raster images, QR codes, cuts, line feeds and the common text
// and alignment commands) and steps over what it does not, reporting it.
// Nothing in the input can make it crash or buffer without bound.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyslip::vprinter {

class EscposSink {
public:
    virtual ~EscposSink() = default;
    virtual void initialize() {}
    // A run of printable bytes, in the printer's character encoding.
    virtual void text(std::string_view) {}
    virtual void line_feed() {}
    virtual void feed_lines(int) {}
    virtual void feed_dots(int) {}
    virtual void set_alignment(int) {}  // 0 left, 1 centre, 2 right
    virtual void set_emphasis(bool) {}
    virtual void set_underline(int) {}            // 0 off, 1 or 2 dots thick
    virtual void set_print_mode(std::uint8_t) {}  // ESC !
    virtual void set_character_size(int, int) {}  // width and height factors, 1-8
    virtual void set_line_spacing(int) {}         // dots; negative: the default
    // GS v 0: `data` holds height rows of width_bytes bytes, MSB leftmost.
    virtual void raster(int, int, int, std::span<const std::uint8_t>) {}
    virtual void qr_model(int) {}
    virtual void qr_module_size(int) {}
    virtual void qr_error_level(int) {}  // 48 L, 49 M, 50 Q, 51 H
    virtual void qr_store(std::span<const std::uint8_t>) {}
    virtual void qr_print() {}
    // GS V: `feed` is the extra feed in dots of the feed-and-cut forms.
    virtual void cut(bool, int) {}
    // DLE EOT n: a real-time status request, which a printer answers at
    // once with one byte.
    virtual void status_request(int) {}
    // A command this reader does not know or does not draw, at `offset`
    // bytes into the stream; it has been stepped over.
    virtual void unknown(std::size_t, const std::string&) {}
};

class EscposParser {
public:
    // Commands whose data would exceed this are stepped over unread.
    static constexpr std::size_t MAX_COMMAND_BYTES = 16u << 20;

    explicit EscposParser(EscposSink& sink) : sink_(sink) {}

    void feed(std::span<const std::uint8_t> bytes);
    // The stream has ended: a command still incomplete is reported.
    void finish();

    std::size_t bytes_seen() const { return seen_; }

private:
    // Parses one command at the front of the buffer. Returns how many bytes
    // it took, or 0 when the command is not complete yet.
    std::size_t step(const std::uint8_t* p, std::size_t n);
    std::size_t esc(const std::uint8_t* p, std::size_t n);
    std::size_t gs(const std::uint8_t* p, std::size_t n);
    std::size_t gs_raster(const std::uint8_t* p, std::size_t n);
    std::size_t gs_function(const std::uint8_t* p, std::size_t n);
    std::size_t gs_barcode(const std::uint8_t* p, std::size_t n);
    std::size_t fs(const std::uint8_t* p, std::size_t n);
    std::size_t dle(const std::uint8_t* p, std::size_t n);
    // For a command of `header` bytes followed by `data` bytes: 0 while
    // incomplete, else the whole length. Oversized data is skipped as it
    // arrives instead of being buffered.
    std::size_t with_data(std::size_t n, std::size_t header, std::size_t data, const char* name, bool& skipped);
    void report(const std::string& what);

    EscposSink& sink_;
    std::vector<std::uint8_t> pending_;
    std::size_t pending_offset_ = 0;  // stream offset of pending_[0]
    std::size_t skip_ = 0;            // bytes still to discard unread
    std::size_t seen_ = 0;
    std::size_t at_ = 0;  // stream offset of the command being parsed
};

}  // namespace tallyslip::vprinter
