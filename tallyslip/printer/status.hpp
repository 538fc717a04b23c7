#pragma once

// The printer's real-time status: what the printer says, through ESC/POS
// DLE EOT, about whether it can print right now. Asked before a receipt so
// that an order is held while the paper is out instead of being sent to a
// printer that will not print it. Many printers never answer: "unknown" is
// an ordinary result, and such a printer is printed to as before.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tallyslip/printer/transport.hpp"

namespace tallyslip {

enum class PrinterState {
    Ready,
    PaperNearEnd,  // prints; the roll is about to run out
    PaperOut,
    CoverOpen,
    Offline,  // off-line for another reason (an error, paper being fed by the button)
    Unknown,  // no answer
};

// The longest the whole status query waits for the printer's answers.
inline constexpr std::chrono::milliseconds STATUS_ANSWER_LIMIT{300};

struct PrinterStatus {
    PrinterState state = PrinterState::Unknown;
    // The answers as they came, for the log: to DLE EOT 1 (printer),
    // 2 (off-line cause) and 4 (roll paper sensor).
    std::optional<std::uint8_t> printer, offline_cause, paper_sensor;

    // False when the printer said that it will not print now (paper out,
    // cover open, off-line): a receipt sent anyway would wait inside the
    // printer or fail. Unknown counts as able to print.
    bool can_print() const;
    // For the operator: "Printer ready", "Printer: paper out", ...
    std::string_view text() const;
};

// "Printer ready", "Printer: paper near its end", "Printer: paper out",
// "Printer: cover open", "Printer: off-line", "Printer: status unknown".
std::string_view printer_state_text(PrinterState state);

// True for a byte that can be a real-time status answer: bits 1 and 4 set,
// bits 0 and 7 clear. Printers send other bytes too (automatic status,
// answers to other requests); those never match.
inline bool is_status_byte(std::uint8_t b) { return (b & 0x93) == 0x12; }

// The state from the answers to DLE EOT 1, 2 and 4, each missing when the
// printer gave none (a byte that is no status byte counts as missing). Cover
// open comes before paper out, which comes before off-line; near the end
// only when nothing stops printing. Without the answer to DLE EOT 1 the
// printer is not known to be on-line: unknown, unless another answer shows
// why it cannot print.
PrinterStatus decode_printer_status(std::optional<std::uint8_t> printer, std::optional<std::uint8_t> offline_cause,
                                    std::optional<std::uint8_t> paper_sensor);

// Sends DLE EOT 1, 2 and 4 through `transport` one after the other, each
// once the one before is answered, and decodes the answers; what the printer
// sent before a request is discarded, and bytes that are no status byte are
// skipped. Waits at most `limit` in all: a request left
// unanswered ends the query (a late answer would pass for the next one's),
// so a printer that answers nothing gives Unknown after `limit`, and a
// transport that cannot read gives Unknown at once. Throws PrinterError
// only when the printer cannot be reached or the connection fails, as a
// write to it would.
PrinterStatus query_printer_status(Transport& transport, std::chrono::milliseconds limit = STATUS_ANSWER_LIMIT);

}  // namespace tallyslip
