#pragma once

// Our ESC/POS driver: the encoding of the few commands that receipts need,
// and the printer handle that sends them through a Transport.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tallyslip/image/png_io.hpp"
#include "tallyslip/printer/status.hpp"
#include "tallyslip/printer/transport.hpp"

namespace tallyslip {

using Bytes = std::vector<std::uint8_t>;

// Printable dots per line of the common 80 mm heads. Receipts are 580 pixels
// wide; the few columns beyond this are the receipt's white right margin and
// are cropped, never scaled, so that text keeps its exact pixels.
inline constexpr int DEFAULT_LINE_WIDTH_DOTS = 576;
// Printers buffer a raster command whole before printing it; bands of this
// many rows keep long receipts within every buffer we know of.
inline constexpr int RASTER_BAND_ROWS = 256;
// Largest payload the QR store command can carry.
inline constexpr size_t MAX_QR_DATA_BYTES = 7089;

enum class QrErrorLevel : std::uint8_t { L = 48, M = 49, Q = 50, H = 51 };

namespace escpos {

// ESC @: back to power-on state (alignment, sizes, modes).
Bytes initialize();

// True when a pixel prints as a dot. Receipts are black text on white, so a
// plain luminance threshold keeps edges crisp where dithering would fray them.
inline bool is_dark(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return 299u * r + 587u * g + 114u * b < 128000u; }

// GS v 0 raster commands for the image, at most RASTER_BAND_ROWS rows each.
// Columns beyond `line_width` dots are cropped from the right; each row is
// padded with white to whole bytes. An empty image gives no bytes.
Bytes raster_image(const RgbImage& image, int line_width = DEFAULT_LINE_WIDTH_DOTS);
// The one of those commands that starts at row `top`; empty when `top` lies
// outside the image or the image is empty.
Bytes raster_band(const RgbImage& image, int top, int line_width = DEFAULT_LINE_WIDTH_DOTS);

// GS ( k: model 2, module size (1-16 dots), error-correction level, store the
// data, print it. Throws std::invalid_argument for empty or oversized data or
// a module size the command cannot express.
Bytes qr_code(std::string_view data, int module_size, QrErrorLevel level = QrErrorLevel::L);

// Feeds the last printed line past the cutter, then GS V: feed to the cutting
// position and cut in full.
Bytes cut();

// DLE EOT n: asks for one real-time status byte (1 printer, 2 off-line
// cause, 3 error cause, 4 roll paper sensor), which the printer answers at
// once, even while busy or off-line.
Bytes status_request(std::uint8_t n);

}  // namespace escpos

// One printer connection: made for one print call and closed at its end.
class EscposPrinter {
public:
    explicit EscposPrinter(std::unique_ptr<Transport> transport, int line_width = DEFAULT_LINE_WIDTH_DOTS);
    // Aborts the transport if the owner did not close it.
    ~EscposPrinter();
    EscposPrinter(const EscposPrinter&) = delete;
    EscposPrinter& operator=(const EscposPrinter&) = delete;

    // Prints the PNG file at `path` as raster graphics.
    void image(const std::string& path);
    void image(const RgbImage& image);
    void qr(const std::string& text, int module_size);
    void cut();
    // The printer's real-time status (query_printer_status) on this
    // printer's connection, so that the receipt can follow on it. Nothing
    // it sends resets the printer.
    PrinterStatus status(std::chrono::milliseconds limit = STATUS_ANSWER_LIMIT);
    // Ends the stream, waits until the printer has taken all of it (a
    // printer that stops reading fails here) and releases the connection.
    void close();
    // Drops the connection after a failure, discarding what is still queued
    // for the printer (Transport::abort). Never throws.
    void abort() noexcept;

    int line_width() const { return line_width_; }
    const Transport& transport() const { return *transport_; }
    std::string description() const { return transport_->description(); }

private:
    // Every job starts from the printer's power-on state, whatever the
    // previous job left behind; the reset travels with the first command.
    void send(Bytes command);

    std::unique_ptr<Transport> transport_;
    int line_width_;
    bool initialised_ = false;
    bool closed_ = false;
};

}  // namespace tallyslip
