/*
 * Asks the printer three short questions over the transport it prints through and turns the
 * answers into one state. query_printer_status sends a request, waits for one status byte and
 * moves on, all against a single deadline; decode_printer_status then ranks what came back. A
 * missing answer travels as nullopt, which no bit test matches: a lost first answer leaves
 * Unknown, while a lost later one leaves the state to the answers already in.
 */
#include "tallyslip/printer/status.hpp"

#include "tallyslip/printer/escpos.hpp"

namespace tallyslip {

namespace {

using Clock = std::chrono::steady_clock;

// DLE EOT 1: off-line.
constexpr std::uint8_t PRINTER_OFFLINE = 0x08;
// DLE EOT 2: why.
constexpr std::uint8_t CAUSE_COVER_OPEN = 0x04;
constexpr std::uint8_t CAUSE_PAPER_END_STOP = 0x20;
constexpr std::uint8_t CAUSE_ERROR = 0x40;
// DLE EOT 4: each sensor sets both bits of its pair.
constexpr std::uint8_t PAPER_NEAR_END = 0x0c;
constexpr std::uint8_t PAPER_END = 0x60;

// Every bit of `bits` must be set, which matters for the two-bit paper masks: 0x32 against
// PAPER_END (0x60) gives 0x20, so false. A missing byte is false too.
bool has(std::optional<std::uint8_t> byte, std::uint8_t bits) { return byte && (*byte & bits) == bits; }

// The first status byte the printer sends before `deadline`; anything else
// it sends on the way is skipped.
std::optional<std::uint8_t> read_status_byte(Transport& transport, Clock::time_point deadline) {
    std::uint8_t byte = 0;
    for (;;) {
        // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (transport.read(std::span(&byte, 1), left) == 0) return std::nullopt;
        if (is_status_byte(byte)) return byte;
    }
}

}  // namespace

bool PrinterStatus::can_print() const {
    return state != PrinterState::PaperOut && state != PrinterState::CoverOpen && state != PrinterState::Offline;
}

std::string_view PrinterStatus::text() const { return printer_state_text(state); }

std::string_view printer_state_text(PrinterState state) {
    // Without a default label a compiler can warn about a state left out here; Unknown falls to
    // the return below.
    switch (state) {
    case PrinterState::Ready: return "Printer ready";
    case PrinterState::PaperNearEnd: return "Printer: paper near its end";
    case PrinterState::PaperOut: return "Printer: paper out";
    case PrinterState::CoverOpen: return "Printer: cover open";
    case PrinterState::Offline: return "Printer: off-line";
    case PrinterState::Unknown: break;
    }
    return "Printer: status unknown";
}

PrinterStatus decode_printer_status(std::optional<std::uint8_t> printer, std::optional<std::uint8_t> offline_cause,
                                    std::optional<std::uint8_t> paper_sensor) {
    auto valid = [](std::optional<std::uint8_t> b) { return b && is_status_byte(*b) ? b : std::nullopt; };
    PrinterStatus s{PrinterState::Unknown, valid(printer), valid(offline_cause), valid(paper_sensor)};
    // The order sets the priority. With printer 0x1a (off-line bit) and cause 0x32 (paper-end bit)
    // the result is PaperOut, not the less telling Offline.
    if (has(s.offline_cause, CAUSE_COVER_OPEN)) {
        s.state = PrinterState::CoverOpen;
    } else if (has(s.paper_sensor, PAPER_END) || has(s.offline_cause, CAUSE_PAPER_END_STOP)) {
        s.state = PrinterState::PaperOut;
    } else if (has(s.printer, PRINTER_OFFLINE) || has(s.offline_cause, CAUSE_ERROR)) {
        s.state = PrinterState::Offline;
    } else if (!s.printer) {
        s.state = PrinterState::Unknown;
    } else if (has(s.paper_sensor, PAPER_NEAR_END)) {
        s.state = PrinterState::PaperNearEnd;
    } else {
        s.state = PrinterState::Ready;
    }
    return s;
}

PrinterStatus query_printer_status(Transport& transport, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::optional<std::uint8_t> answers[3];
    const std::uint8_t requests[3] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        // Whatever came before the request (a late or doubled answer, bytes
        // the printer sends of its own accord) would pass for its answer.
        std::uint8_t stale[64];
        // A zero limit takes only what is already there; the deadline check stops a printer that
        // keeps sending from holding the loop.
        while (Clock::now() < deadline && transport.read(stale, std::chrono::milliseconds(0)) > 0) {
        }
        transport.write(escpos::status_request(requests[i]));
        answers[i] = read_status_byte(transport, deadline);
        if (!answers[i]) break;
    }
    return decode_printer_status(answers[0], answers[1], answers[2]);
}

}  // namespace tallyslip
