#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tallyslip/image/block.hpp"
#include "tallyslip/printer/escpos.hpp"
#include "tallyslip/printer/status.hpp"

namespace tallyslip {
class Logger;
class UsbBackend;

// Obtains the logger tallyslip.print; called once by the core start-up.
void init_print_logger();
// The logger tallyslip.print, for what happens to printing outside a print
// call (a batch cut short).
Logger& print_logger();

// Module size of the QR codes that print_blocks has the printer draw.
inline constexpr int QR_MODULE_SIZE = 5;

// The printer chosen by the settings of section printer: the network printer
// when network_ip holds anything, else the USB printer of vendor_id and
// product_id, else the default USB printer. Throws std::invalid_argument
// "Vendor ID and Product ID must be in hexadecimal format" for malformed ids.
// Nothing is contacted yet: the connection opens at the first print.
std::unique_ptr<EscposPrinter> get_printer();

// Prints the PNG at `image`, cuts and closes the printer. A printing failure,
// a failing close included, aborts the connection (nothing queued prints
// late), is then logged and goes no further; only choosing the printer
// throws. The log line names the receipt when `receipt` says which it is
// ("Failed to print image: receipt 3 (order 1234): <failure> (file
// <image>)"), else the file ("Failed to print image: <image>: <failure>").
// Gives whether the receipt printed, so that a batch can count what did not.
bool print_image(const std::string& image, const std::string& receipt = {});

// What one try at printing a receipt came to.
struct PrintAttempt {
    enum class Outcome {
        Printed,
        Held,    // the printer said it cannot print now; nothing of the receipt was sent
        Failed,  // logged as print_image logs it
        // Sent whole, but the printer said afterwards that it cannot print
        // (the paper ran out, the cover opened): the receipt may be cut
        // short, and `status` is that answer.
        CutShort,
    };
    Outcome outcome = Outcome::Failed;
    // The printer's answer before the receipt (after it, for CutShort);
    // Unknown when it gave none or was never reached.
    PrinterStatus status;
    // Failed: the failure's one-line text, as in the log.
    std::string failure;
};

// print_image for a printing queue: asks the printer its real-time status
// first, waiting at most `status_limit`, and prints the receipt on the same
// connection unless the printer says it cannot print now (paper out, cover
// open, off-line): then the receipt is Held and the connection closed with
// nothing but the status requests sent. A printer that does not answer is
// printed to. A printer that answered is asked again after the cut, waiting
// at most AFTER_RECEIPT_STATUS_LIMIT while it takes in the receipt: when it
// then cannot print, the receipt is CutShort. Logs and fails as print_image does; a held receipt is not
// logged (the caller decides how often to say so). Only choosing the
// printer throws.
// How long the answer after a receipt may take: the printer reaches the
// request once it has taken in the receipt before it.
inline constexpr std::chrono::milliseconds AFTER_RECEIPT_STATUS_LIMIT{5000};

PrintAttempt print_image_when_ready(const std::string& image, const std::string& receipt = {},
                                    std::chrono::milliseconds status_limit = STATUS_ANSWER_LIMIT);

// The real-time status of the printer chosen by the settings, asked on a
// connection of its own that is closed again; for watching a printer that
// holds receipts. Logs nothing. Throws PrinterError when the printer cannot
// be reached, std::invalid_argument for malformed ids as get_printer does.
PrinterStatus printer_status(std::chrono::milliseconds limit = STATUS_ANSWER_LIMIT);

// Prints the blocks in order ("text" through its imager, "image", "qr"; any
// other type is skipped), cuts once and closes the printer. Failures as for
// print_image.
void print_blocks(const std::vector<Block>& blocks);

// Parses a USB id: hexadecimal digits in either case, optionally after "0x"
// or "0X". Gives nothing for any other text.
std::optional<std::uint32_t> parse_usb_id(const std::string& text);

namespace test_hooks {
// Makes the USB printers of get_printer use `backend` (nullptr: libusb again).
void set_usb_backend(std::shared_ptr<UsbBackend> backend);
}  // namespace test_hooks

}  // namespace tallyslip
