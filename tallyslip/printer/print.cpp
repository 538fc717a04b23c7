#include "tallyslip/printer/print.hpp"

#include <mutex>
#include <stdexcept>

#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printer/usb.hpp"

namespace tallyslip {
namespace {

Logger* g_logger = nullptr;

std::mutex g_usb_backend_mutex;
std::shared_ptr<UsbBackend> g_usb_backend;  // set by tests only

std::shared_ptr<UsbBackend> usb_backend() {
    std::lock_guard lock(g_usb_backend_mutex);
    return g_usb_backend ? g_usb_backend : libusb_backend();
}

Logger& logger() {
    if (!g_logger) init_print_logger();
    return *g_logger;
}

// A failure while printing: the connection is aborted first, so that no
// byte of the abandoned receipt reaches the printer after the failure is in
// the log, then the failure is logged, its one-line text by the same helper
// as every other report, the full failure attached.
void give_up(EscposPrinter& printer, const char* what) {
    auto failure = std::current_exception();
    printer.abort();
    logger().error(std::string(what) + failure_message(failure), failure);
}

// The same for one receipt: named by `receipt` when the caller says which
// it is, the file then only a detail.
void give_up_receipt(EscposPrinter& printer, const std::string& image, const std::string& receipt) {
    if (receipt.empty()) {
        give_up(printer, ("Failed to print image: " + image + ": ").c_str());
        return;
    }
    auto failure = std::current_exception();
    printer.abort();
    logger().error("Failed to print image: " + receipt + ": " + failure_message(failure) + " (file " + image + ")",
                   failure);
}

const char* const HEX_FORMAT_ERROR = "Vendor ID and Product ID must be in hexadecimal format";

}  // namespace

void init_print_logger() { g_logger = &get_logger("tallyslip.print"); }

Logger& print_logger() { return logger(); }

namespace test_hooks {
// Print tests drive a fake USB bus instead of whatever is plugged into the
// machine they run on.
void set_usb_backend(std::shared_ptr<UsbBackend> backend) {
    std::lock_guard lock(g_usb_backend_mutex);
    g_usb_backend = std::move(backend);
}
}  // namespace test_hooks

std::optional<std::uint32_t> parse_usb_id(const std::string& text) {
    std::string_view digits = text;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(d);
        // Far beyond any USB id; refusing it keeps the value exact.
        if (value > 0xffffffffu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

// The printer of the settings; `announce` logs which one, as every print does.
std::unique_ptr<EscposPrinter> make_printer(bool announce) {
    auto vendor_id = get_config_value("printer", "vendor_id");
    auto product_id = get_config_value("printer", "product_id");
    auto network_ip = get_config_value("printer", "network_ip");

    if (network_ip) {
        if (announce) logger().error("Using network printer at " + *network_ip);
        return std::make_unique<EscposPrinter>(std::make_unique<TcpTransport>(*network_ip));
    }
    if (!vendor_id || !product_id) {
        if (announce) logger().error("Using default USB Printer");
        return std::make_unique<EscposPrinter>(std::make_unique<UsbTransport>(usb_backend(), std::nullopt));
    }
    auto vendor = parse_usb_id(*vendor_id);
    auto product = vendor ? parse_usb_id(*product_id) : std::nullopt;
    if (!vendor || !product) throw std::invalid_argument(HEX_FORMAT_ERROR);
    if (announce) {
        logger().error("Using USB Printer with Vendor ID: " + std::to_string(*vendor) +
                       " and Product ID: " + std::to_string(*product));
    }
    return std::make_unique<EscposPrinter>(std::make_unique<UsbTransport>(usb_backend(), UsbIds{*vendor, *product}));
}

}  // namespace

std::unique_ptr<EscposPrinter> get_printer() { return make_printer(true); }

PrinterStatus printer_status(std::chrono::milliseconds limit) {
    auto printer = make_printer(false);
    try {
        PrinterStatus status = printer->status(limit);
        printer->close();
        return status;
    } catch (...) {
        printer->abort();
        throw;
    }
}

bool print_image(const std::string& image, const std::string& receipt) {
    auto printer = get_printer();
    try {
        printer->image(image);
        printer->cut();
        // A close that fails is a printing failure like the others.
        printer->close();
        return true;
    } catch (...) {
        give_up_receipt(*printer, image, receipt);
        return false;
    }
}

PrintAttempt print_image_when_ready(const std::string& image, const std::string& receipt,
                                    std::chrono::milliseconds status_limit) {
    auto printer = get_printer();
    PrintAttempt attempt;
    try {
        attempt.status = printer->status(status_limit);
        if (!attempt.status.can_print()) {
            printer->close();
            attempt.outcome = PrintAttempt::Outcome::Held;
            return attempt;
        }
        printer->image(image);
        printer->cut();
        attempt.outcome = PrintAttempt::Outcome::Printed;
        // A receipt counts as printed only if the printer could print all
        // of it: paper that ran out (or a cover opened) while it printed
        // shows in its answer after the cut.
        if (attempt.status.state != PrinterState::Unknown) {
            const PrinterStatus after = printer->status(AFTER_RECEIPT_STATUS_LIMIT);
            if (after.state != PrinterState::Unknown && !after.can_print()) {
                attempt.status = after;
                attempt.outcome = PrintAttempt::Outcome::CutShort;
            }
        }
        printer->close();
    } catch (...) {
        attempt.failure = failure_message(std::current_exception());
        give_up_receipt(*printer, image, receipt);
        attempt.outcome = PrintAttempt::Outcome::Failed;
    }
    return attempt;
}

void print_blocks(const std::vector<Block>& blocks) {
    auto printer = get_printer();
    try {
        for (const Block& block : blocks) {
            if (!block.type) throw std::invalid_argument("a receipt block has no type");
            const std::string& type = *block.type;
            if (type == "text") {
                if (!block.text) throw std::invalid_argument("a text block has no text");
                if (!block.imager) throw std::invalid_argument("a text block has no imager");
                printer->image(block.imager(*block.text, block.options.value_or(Options{})));
            } else if (type == "image") {
                if (!block.image) throw std::invalid_argument("an image block has no image path");
                printer->image(*block.image);
            } else if (type == "qr") {
                if (!block.text) throw std::invalid_argument("a qr block has no text");
                printer->qr(*block.text, QR_MODULE_SIZE);
            }
        }
        printer->cut();
        printer->close();
    } catch (...) {
        give_up(*printer, "Failed to print blocks: ");
    }
}

}  // namespace tallyslip
