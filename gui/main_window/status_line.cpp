/*
 * Builds the line and its tooltip side by side from one status, keeping nothing between calls.
 * Each part is pushed to both lists in the same order, cut for the line and whole for the tooltip,
 * and the closing loop joins them by one index, so a part added to one list needs its partner in
 * the other.
 */
#include "gui/main_window/status_line.hpp"

#include <algorithm>
#include <vector>

namespace tallyslip::gui {
namespace {

// At most STATUS_CAUSE_LENGTH characters (not bytes: the causes may be
// Korean), ending in "…" when cut.
std::string cut(const std::string& cause) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < cause.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut
        // falls on the first byte of the 61st character and never inside one.
        if ((static_cast<unsigned char>(cause[i]) & 0xC0) == 0x80) continue;
        if (++characters > STATUS_CAUSE_LENGTH) return cause.substr(0, i) + "\u2026";
    }
    return cause;
}

// The printer and the queue: what needs the operator first. `shorten`
// cuts the causes.
std::string device_part(const PrintingStatus& s, std::string (*shorten)(const std::string&)) {
    // The first test that holds decides the text: orders kept only in memory come before a queue
    // that cannot be written, and that before the printer.
    if (s.unsaved > 0) {
        return "Orders cannot be saved: " + shorten(s.queue_failure.value_or("the order queue cannot be written")) +
               " — " + std::to_string(s.unsaved) + " kept in memory; free disk space or mend the order queue's folder";
    }
    if (s.queue_failure) {
        return "Order queue cannot be written: " + shorten(*s.queue_failure) +
               (s.next_try ? " — next try in " + delay_text(*s.next_try) : std::string());
    }
    if (s.failure) {
        std::string text = "Printer not reachable: " + shorten(*s.failure);
        if (!s.failed_receipt.empty()) text += " — " + s.failed_receipt + " waiting";
        // With a receipt named, the dash already stands before it and a comma follows; without one
        // the dash comes here.
        if (s.next_try)
            text += (s.failed_receipt.empty() ? " — next try in " : ", next try in ") + delay_text(*s.next_try);
        return text;
    }
    // An unknown state reads as ready only while nothing waits; otherwise the state's own text is
    // shown.
    if (s.printer == PrinterState::Unknown && s.waiting == 0) return "Printer ready";
    return std::string(printer_state_text(s.printer));
}

std::string whole(const std::string& cause) { return cause; }

}  // namespace

StatusLine status_line(const DesktopStatus& status) {
    const PrintingStatus& s = status.printing;
    const std::string counts =
        std::to_string(s.printed_today) + " printed today, " + std::to_string(s.waiting) + " waiting";
    std::vector<std::string> line{device_part(s, cut)};
    std::vector<std::string> tip{device_part(s, whole)};
    if (status.connection) {
        line.push_back(cut(*status.connection));
        tip.push_back(*status.connection);
    }
    line.push_back(counts);
    tip.push_back(counts);
    if (s.unprintable > 0) {
        const std::string orders =
            std::to_string(s.unprintable) +
            (s.unprintable == 1 ? " order could not be printed" : " orders could not be printed");
        line.push_back(orders + " — see Orders\u2026");
        tip.push_back(orders + ": " + s.last_unprintable + " — see Orders\u2026");
    }
    StatusLine result;
    for (std::size_t i = 0; i < line.size(); ++i) {
        result.text += (i ? " · " : "") + line[i];
        result.tooltip += (i ? "\n" : "") + tip[i];
    }
    return result;
}

}  // namespace tallyslip::gui
