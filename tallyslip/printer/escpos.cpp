/*
 * Builds printer commands as byte vectors and sends them over a Transport. The functions in escpos
 * touch no connection; EscposPrinter owns it and passes their bytes through send(), which puts a
 * reset in front of the first command. Status queries go straight to the transport instead. Both
 * close() and abort() set closed_, after which sending or asking for status throws PrinterError.
 */
#include "tallyslip/printer/escpos.hpp"

#include <algorithm>
#include <stdexcept>

namespace tallyslip {

namespace {
constexpr std::uint8_t DLE = 0x10;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ESC = 0x1b;
constexpr std::uint8_t GS = 0x1d;
// LO and HI split a 16-bit count, low byte first on the wire: 303 (0x12f) goes out as 47, 1. Bits
// above the sixteenth are dropped.
constexpr std::uint8_t LO(size_t v) { return static_cast<std::uint8_t>(v & 0xff); }
constexpr std::uint8_t HI(size_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); }
}  // namespace

namespace escpos {

Bytes initialize() { return {ESC, '@'}; }

namespace {

void check_line_width(int line_width) {
    if (line_width <= 0) throw std::invalid_argument("the printer's line width must be positive");
}

// Appends the GS v 0 command for the rows from `top` on (at most
// RASTER_BAND_ROWS of them).
void append_raster_band(Bytes& out, const RgbImage& image, int top, int width) {
    const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
    // The last band may be shorter: with 600 rows, the one from row 512 has 88.
    const int rows = std::min(RASTER_BAND_ROWS, image.height - top);
    const std::uint8_t header[] = {GS, 'v', '0', 0, LO(row_bytes), HI(row_bytes), LO(rows), HI(rows)};
    out.insert(out.end(), std::begin(header), std::end(header));
    size_t at = out.size();
    // The new bytes are zero, that is white. Row pointers are taken only after this resize, since
    // it may move the buffer.
    out.resize(at + row_bytes * static_cast<size_t>(rows));
    const int whole_bytes = width / 8;
    for (int y = top; y < top + rows; ++y, at += row_bytes) {
        const std::uint8_t* px = image.row(y);
        std::uint8_t* dst = out.data() + at;
        // Eight dots at a time without branches: light and dark pixels
        // alternate unpredictably along text.
        for (int b = 0; b < whole_bytes; ++b, px += 24) {
            unsigned byte = 0;
            // The leftmost pixel ends up in the highest bit: if only the first of eight is dark,
            // the byte is 0x80.
            for (int k = 0; k < 8; ++k)
                byte = (byte << 1) | (is_dark(px[k * 3], px[k * 3 + 1], px[k * 3 + 2]) ? 1u : 0u);
            dst[b] = static_cast<std::uint8_t>(byte);
        }
        // Handles a width that is no multiple of 8. At width 10, pixels 8 and 9 set bits 0x80 and
        // 0x40 of the second byte, and its other six bits stay white.
        if (whole_bytes < static_cast<int>(row_bytes)) {
            unsigned byte = 0;
            for (int x = whole_bytes * 8; x < width; ++x, px += 3) {
                if (is_dark(px[0], px[1], px[2])) byte |= 0x80u >> (x & 7);
            }
            dst[whole_bytes] = static_cast<std::uint8_t>(byte);
        }
    }
}

}  // namespace

Bytes raster_image(const RgbImage& image, int line_width) {
    check_line_width(line_width);
    Bytes out;
    const int width = std::min(image.width, line_width);
    if (width <= 0 || image.height <= 0) return out;
    const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
    // Rounds up, so 600 rows make 3 bands. The reservation below counts 8 header bytes for each.
    const int bands = (image.height + RASTER_BAND_ROWS - 1) / RASTER_BAND_ROWS;
    out.reserve(static_cast<size_t>(bands) * 8 + row_bytes * static_cast<size_t>(image.height));
    for (int top = 0; top < image.height; top += RASTER_BAND_ROWS) append_raster_band(out, image, top, width);
    return out;
}

Bytes raster_band(const RgbImage& image, int top, int line_width) {
    check_line_width(line_width);
    Bytes out;
    const int width = std::min(image.width, line_width);
    // Also keeps the row count of the band above zero.
    if (width <= 0 || top < 0 || top >= image.height) return out;
    append_raster_band(out, image, top, width);
    return out;
}

Bytes qr_code(std::string_view data, int module_size, QrErrorLevel level) {
    if (data.empty()) throw std::invalid_argument("cannot print a QR code of the empty text");
    if (data.size() > MAX_QR_DATA_BYTES) {
        throw std::invalid_argument("QR code text is " + std::to_string(data.size()) + " bytes long; at most " +
                                    std::to_string(MAX_QR_DATA_BYTES) + " fit");
    }
    if (module_size < 1 || module_size > 16) {
        throw std::invalid_argument("QR module size must be 1 to 16 dots, not " + std::to_string(module_size));
    }
    // The length counts the three bytes '1', 'P', '0' as well as the data, so 300 bytes of text
    // give 303. The size limit above keeps it within two bytes.
    const size_t store_len = data.size() + 3;
    // Model, module size and error level come before the data is stored; the text follows directly
    // after this array, then the print command.
    const std::uint8_t head[] = {
        GS,
        '(',
        'k',
        4,
        0,
        '1',
        'A',
        '2',
        0,  // model 2
        GS,
        '(',
        'k',
        3,
        0,
        '1',
        'C',
        static_cast<std::uint8_t>(module_size),  // module size
        GS,
        '(',
        'k',
        3,
        0,
        '1',
        'E',
        static_cast<std::uint8_t>(level),  // error correction
        GS,
        '(',
        'k',
        LO(store_len),
        HI(store_len),
        '1',
        'P',
        '0',  // store
    };
    const std::uint8_t print[] = {GS, '(', 'k', 3, 0, '1', 'Q', '0'};
    Bytes out(sizeof head + data.size() + sizeof print);
    auto at = std::copy(std::begin(head), std::end(head), out.begin());
    at = std::copy(data.begin(), data.end(), at);
    std::copy(std::begin(print), std::end(print), at);
    return out;
}

Bytes cut() { return {ESC, 'd', 3, GS, 'V', 'A', 0}; }

Bytes status_request(std::uint8_t n) { return {DLE, EOT, n}; }

}  // namespace escpos

EscposPrinter::EscposPrinter(std::unique_ptr<Transport> transport, int line_width)
    : transport_(std::move(transport)), line_width_(line_width) {
    if (!transport_) throw std::invalid_argument("a printer needs a transport");
    if (line_width_ <= 0) throw std::invalid_argument("the printer's line width must be positive");
}

// Does nothing further after close() or abort(), because closed_ is then set.
EscposPrinter::~EscposPrinter() {
    // A printer not closed by its owner was left behind by a failure: what
    // it still has queued must not print.
    abort();
}

void EscposPrinter::send(Bytes command) {
    if (closed_) throw PrinterError("the " + transport_->description() + " is already closed");
    if (!initialised_) {
        Bytes init = escpos::initialize();
        // The reset shares one write with the command, so no separate write comes before it.
        command.insert(command.begin(), init.begin(), init.end());
    }
    transport_->write(command);
    // Set only once the write has returned: if the first write throws, the next command carries
    // the reset again.
    initialised_ = true;
}

void EscposPrinter::image(const std::string& path) { image(*read_png_remembered(path)); }

void EscposPrinter::image(const RgbImage& picture) {
    if (picture.width <= 0 || picture.height <= 0) {
        send({});  // no dots, but the printer is still reset
        return;
    }
    // Band by band, so that the printer starts on the top of a long receipt
    // while the rest is still being converted.
    for (int top = 0; top < picture.height; top += RASTER_BAND_ROWS)
        send(escpos::raster_band(picture, top, line_width_));
}

void EscposPrinter::qr(const std::string& text, int module_size) { send(escpos::qr_code(text, module_size)); }

void EscposPrinter::cut() { send(escpos::cut()); }

// Leaves initialised_ alone, so a first command sent after a status query still brings the reset.
PrinterStatus EscposPrinter::status(std::chrono::milliseconds limit) {
    if (closed_) throw PrinterError("the " + transport_->description() + " is already closed");
    return query_printer_status(*transport_, limit);
}

void EscposPrinter::close() {
    if (closed_) return;
    // Set before finish(), so a second close() or a later abort() returns at once. For that reason
    // the handler below must abort the transport itself when finish() throws.
    closed_ = true;
    // The receipt is complete only once the printer has taken all of it.
    try {
        transport_->finish();
    } catch (...) {
        transport_->abort();
        throw;
    }
    transport_->close();
}

void EscposPrinter::abort() noexcept {
    if (closed_) return;
    closed_ = true;
    transport_->abort();
}

}  // namespace tallyslip
