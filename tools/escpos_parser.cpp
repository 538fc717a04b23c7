/*
 * Splits a stream of ESC/POS bytes, arriving in pieces of any size, into calls on a sink. feed()
 * collects the bytes in pending_ and hands its front to step() again and again; step() picks a
 * reader by the first byte, and the reader returns how many bytes it used, or 0 when the command
 * is not complete yet. A reader must not call the sink before it returns 0, because the same
 * command is read again from its start when more arrives. Commands over the size bound are counted
 * off in skip_, and finish() reports a command left half read.
 */
#include "tools/escpos_parser.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tallyslip::vprinter {

namespace {

constexpr std::uint8_t DLE = 0x10, ESC = 0x1b, FS = 0x1c, GS = 0x1d;

std::string byte_name(std::uint8_t b) {
    char buf[16];
    if (b > 0x20 && b < 0x7f) std::snprintf(buf, sizeof buf, "'%c'", b);
    else std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

unsigned le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

// Position of the NUL that ends a string argument starting at `from`, within
// `limit` bytes; npos when absent.
std::size_t find_nul(const std::uint8_t* p, std::size_t n, std::size_t from, std::size_t limit) {
    // `limit` counts from `from`, not from the start of the command. Callers tell a NUL that may
    // still come from one that is missing by comparing n with from + limit: for ESC D that is 2 +
    // 33 = 35.
    std::size_t end = std::min(n, from + limit);
    for (std::size_t i = from; i < end; ++i) {
        if (p[i] == 0) return i;
    }
    return std::string::npos;
}

}  // namespace

void EscposParser::report(const std::string& what) { sink_.unknown(at_, what); }

void EscposParser::feed(std::span<const std::uint8_t> bytes) {
    seen_ += bytes.size();
    std::size_t start = 0;
    // Bytes of an oversized command are dropped before they reach pending_, which is empty
    // whenever skip_ is above zero. pending_offset_ moves along with them, so that it stays the
    // stream position of pending_[0] and later reports name the right byte.
    if (skip_ > 0) {
        std::size_t k = std::min(skip_, bytes.size());
        skip_ -= k;
        start = k;
        pending_offset_ += k;
    }
    pending_.insert(pending_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());

    std::size_t pos = 0;
    while (pos < pending_.size() && skip_ == 0) {
        at_ = pending_offset_ + pos;
        // The text and data given to the sink point straight into pending_. They are good only
        // during the call, since the erase below moves or drops those bytes.
        std::size_t used = step(pending_.data() + pos, pending_.size() - pos);
        if (used == 0) break;
        pos += used;
    }
    if (skip_ > 0) {
        // An oversized command took everything that was left.
        pos = pending_.size();
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    pending_offset_ += pos;
}

void EscposParser::finish() {
    if (!pending_.empty()) {
        at_ = pending_offset_;
        report("incomplete command " + byte_name(pending_[0]) +
               (pending_.size() > 1 ? " " + byte_name(pending_[1]) : std::string()) + " at the end of the stream (" +
               std::to_string(pending_.size()) + " bytes)");
        pending_offset_ += pending_.size();
        pending_.clear();
    }
    // A command that was being skipped has been reported at its header, so a stream that ends
    // inside it gives no second report.
    skip_ = 0;
}

// Returns the full length once all of it is here and 0 while bytes are missing. Over the bound it
// reports, sets `skipped`, uses what is there and leaves the rest to skip_: a header of 8 with
// 4294836225 bytes of data returns 8 and skips 4294836225. Callers may read the data only when the
// result is not 0 and `skipped` is false, and must have the header already.
std::size_t EscposParser::with_data(std::size_t n, std::size_t header, std::size_t data, const char* name,
                                    bool& skipped) {
    std::size_t total = header + data;
    skipped = false;
    if (total > MAX_COMMAND_BYTES) {
        skipped = true;
        report(std::string(name) + " of " + std::to_string(data) + " bytes is too large; skipped");
        std::size_t now = std::min(n, total);
        skip_ = total - now;
        return now;
    }
    return n >= total ? total : 0;
}

std::size_t EscposParser::step(const std::uint8_t* p, std::size_t n) {
    std::uint8_t b = p[0];
    switch (b) {
    case '\n': sink_.line_feed(); return 1;
    case '\r': return 1;  // the line feed that follows does the work
    case '\t': sink_.text(" "); return 1;
    case ESC: return esc(p, n);
    case GS: return gs(p, n);
    case FS: return fs(p, n);
    case DLE: return dle(p, n);
    default: break;
    }
    if (b < 0x20) {
        report("control byte " + byte_name(b) + " skipped");
        return 1;
    }
    // The run ends where the buffer ends too, so a line, or a character of several bytes, can
    // reach the sink in more than one call. The sink has to join them for the paper not to depend
    // on the pieces. Bytes from 0x7f up count as text.
    std::size_t k = 1;
    while (k < n && p[k] >= 0x20) ++k;
    sink_.text(std::string_view(reinterpret_cast<const char*>(p), k));
    return k;
}

// Kept whole: one table of the ESC commands, a line or two each, read
// together with the argument check it shares.
std::size_t EscposParser::esc(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    const std::uint8_t c = p[1];
    auto unknown = [&](std::size_t len) {
        report("unknown command ESC " + byte_name(c) + " skipped");
        return len;
    };
    // Commands without an argument are settled here, on two bytes. If they waited for a third, an
    // ESC i at the end of a stream would never cut.
    switch (c) {
    case '@': sink_.initialize(); return 2;
    case '2': sink_.set_line_spacing(-1); return 2;
    case 'i': sink_.cut(true, 0); return 2;
    case 'm': sink_.cut(false, 0); return 2;
    case 'L':
    case 'S':
    case 0x0c: return 2;  // page mode on/off, print page
    default: break;
    }
    // The rest carry at least one argument byte.
    switch (c) {
    case 'a':
    case 'E':
    case 'G':
    case '-':
    case '!':
    case 'd':
    case 'J':
    case '3':
    case 'e':
    case 'M':
    case 't':
    case 'R':
    case 'V':
    case '{':
    case 'r':
    case ' ':
    case 'U':
    case 'T':
    case '=':
    case '%':
    case '?':
        if (n < 3) return 0;
        break;
    default: break;
    }
    const std::uint8_t v = n >= 3 ? p[2] : 0;
    switch (c) {
    case 'a':
        if (v == 0 || v == '0') sink_.set_alignment(0);
        else if (v == 1 || v == '1') sink_.set_alignment(1);
        else if (v == 2 || v == '2') sink_.set_alignment(2);
        else report("alignment " + std::to_string(v) + " is not 0, 1 or 2; ignored");
        return 3;
    case 'E':
    case 'G': sink_.set_emphasis(v & 1); return 3;
    case '-':
        if (v == 0 || v == '0') sink_.set_underline(0);
        else if (v == 1 || v == '1') sink_.set_underline(1);
        else if (v == 2 || v == '2') sink_.set_underline(2);
        else report("underline " + std::to_string(v) + " is not 0, 1 or 2; ignored");
        return 3;
    case '!': sink_.set_print_mode(v); return 3;
    case 'd': sink_.feed_lines(v); return 3;
    case 'J': sink_.feed_dots(v); return 3;
    case '3': sink_.set_line_spacing(v); return 3;
    // Settings that do not change how this paper looks.
    case 'e':
    case 'M':
    case 't':
    case 'R':
    case 'V':
    case '{':
    case 'r':
    case ' ':
    case 'U':
    case 'T':
    case '=':
    case '%':
    case '?': return 3;
    case 'c':
        if (n < 4) return 0;
        return 4;
    case '$':
    case '\\':
        if (n < 4) return 0;
        return 4;
    case 'p':
        if (n < 5) return 0;
        return 5;  // drawer kick
    case 'W':
        if (n < 10) return 0;
        return 10;
    case 'D': {
        // The tab stops are a list of up to 32 bytes and a NUL, so 33 bytes from index 2 are
        // searched. When 35 bytes are here without one, this is no such list, and only ESC D
        // itself is dropped.
        std::size_t end = find_nul(p, n, 2, 33);
        if (end != std::string::npos) return end + 1;
        if (n >= 35) return unknown(2);
        return 0;
    }
    case '*': {
        if (n < 5) return 0;
        // The mode decides the bytes per column, one or three: a count of 2 makes 5 + 2 = 7 bytes
        // in mode 0 and 5 + 6 = 11 in mode 33. For another mode the length is unknown, so only
        // three bytes go.
        unsigned m = p[2], count = le16(p + 3);
        std::size_t data;
        if (m == 0 || m == 1) data = count;
        else if (m == 32 || m == 33) data = 3u * count;
        else return unknown(3);
        bool skipped;
        std::size_t total = with_data(n, 5, data, "ESC * bit image", skipped);
        if (total && !skipped) report("ESC * bit image is not drawn; skipped");
        return total;
    }
    default: return unknown(2);
    }
}

std::size_t EscposParser::gs(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    const std::uint8_t c = p[1];
    auto unknown = [&](std::size_t len) {
        report("unknown command GS " + byte_name(c) + " skipped");
        return len;
    };
    switch (c) {
    case 'v': return gs_raster(p, n);
    case '(': return gs_function(p, n);
    case 'V': {
        if (n < 3) return 0;
        const std::uint8_t m = p[2];
        if (m == 0 || m == '0') {
            sink_.cut(true, 0);
            return 3;
        }
        if (m == 1 || m == '1') {
            sink_.cut(false, 0);
            return 3;
        }
        // These modes carry a feed in a fourth byte, which the sink gets as its second argument.
        // 65, 97 and 103 pass true as mode 0 does, and 66, 98 and 104 pass false as mode 1 does.
        if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
            if (n < 4) return 0;
            sink_.cut(m == 65 || m == 97 || m == 103, p[3]);
            return 4;
        }
        report("cut mode " + std::to_string(m) + " unknown; skipped");
        return 3;
    }
    case '!': {
        if (n < 3) return 0;
        // Bits 4 to 6 and bits 0 to 2 each hold a factor less one, so 0x31 gives 4 and 2, and both
        // stay within 1 to 8.
        sink_.set_character_size(((p[2] >> 4) & 7) + 1, (p[2] & 7) + 1);
        return 3;
    }
    // One-argument settings that do not change how this paper looks.
    case 'B':
    case 'H':
    case 'f':
    case 'h':
    case 'w':
    case 'a':
    case 'r':
    case 'I':
    case 'b':
        if (n < 3) return 0;
        return 3;
    case 'L':
    case 'W':
    case 'P':
    case '$':
    case '\\':
        if (n < 4) return 0;
        return 4;
    case '/':
        if (n < 3) return 0;
        report("GS / downloaded image is not drawn; skipped");
        return 3;
    case '*': {
        if (n < 4) return 0;
        bool skipped;
        std::size_t total = with_data(n, 4, static_cast<std::size_t>(p[2]) * p[3] * 8, "GS * image", skipped);
        if (total && !skipped) report("GS * downloaded image definition skipped");
        return total;
    }
    case 'k': return gs_barcode(p, n);
    case '8': {
        if (n < 3) return 0;
        if (p[2] != 'L') return unknown(3);
        if (n < 7) return 0;
        // Each byte is widened before its shift; shifted as an int, a top byte of 0x80 or more
        // would not fit.
        std::size_t len = static_cast<std::size_t>(p[3]) | (static_cast<std::size_t>(p[4]) << 8) |
                          (static_cast<std::size_t>(p[5]) << 16) | (static_cast<std::size_t>(p[6]) << 24);
        bool skipped;
        std::size_t total = with_data(n, 7, len, "GS 8 L graphics", skipped);
        if (total && !skipped) report("GS 8 L graphics are not drawn; skipped");
        return total;
    }
    default: return unknown(2);
    }
}

// GS v 0: a raster image, drawn.
std::size_t EscposParser::gs_raster(const std::uint8_t* p, std::size_t n) {
    if (n < 3) return 0;
    if (p[2] != '0') {
        report("unknown command GS v " + byte_name(p[2]) + " skipped");
        return 3;
    }
    if (n < 8) return 0;
    const int mode = p[3];
    const unsigned width_bytes = le16(p + 4), height = le16(p + 6);
    const std::size_t data = static_cast<std::size_t>(width_bytes) * height;
    bool skipped;
    std::size_t total = with_data(n, 8, data, "GS v 0 raster image", skipped);
    if (total && !skipped) {
        if ((mode & ~0x33) != 0) report("GS v 0 mode " + std::to_string(mode) + " is not 0-3; drawn as 0");
        sink_.raster(static_cast<int>(width_bytes), static_cast<int>(height), (mode & 3),
                     std::span<const std::uint8_t>(p + 8, data));
    }
    return total;
}

// GS ( k: the QR code functions; the other GS ( functions are skipped.
std::size_t EscposParser::gs_function(const std::uint8_t* p, std::size_t n) {
    if (n < 5) return 0;
    const std::uint8_t fn_letter = p[2];
    const std::size_t len = le16(p + 3);
    bool skipped;
    std::size_t total = with_data(n, 5, len, "GS ( function", skipped);
    if (!total || skipped) return total;
    // The order of the tests matters: p[5] and p[6] belong to this command only when its length is
    // at least 2. Other functions are still stepped over whole, because all of them carry their
    // length in the same place.
    if (fn_letter != 'k' || len < 2 || p[5] != '1') {
        report("GS ( " + byte_name(fn_letter) + " function is not drawn; skipped");
        return total;
    }
    const std::uint8_t fn = p[6];
    const std::uint8_t* args = p + 7;
    // `len` includes the two bytes that select the function, so a length of 3 leaves one argument.
    // This check has to come before args[0] is read, as a command of length 2 has none.
    auto exact = [&](std::size_t want, const char* what) {
        if (len == want) return true;
        report(std::string("QR ") + what + " command of " + std::to_string(len) + " bytes; skipped");
        return false;
    };
    switch (fn) {
    case 'A':
        if (exact(4, "model")) sink_.qr_model(args[0]);
        break;
    case 'C':
        if (exact(3, "module size")) sink_.qr_module_size(args[0]);
        break;
    case 'E':
        if (exact(3, "error level")) sink_.qr_error_level(args[0]);
        break;
    // The data follows one more byte after the function, hence p + 8 and len - 3: storing "xyz"
    // has a length of 6.
    case 'P':
        if (len < 3) report("QR store command without data; skipped");
        else sink_.qr_store(std::span<const std::uint8_t>(p + 8, len - 3));
        break;
    case 'Q':
        if (exact(3, "print")) sink_.qr_print();
        break;
    case 'R': break;  // size enquiry: a real printer answers, we do not
    default: report("QR function " + byte_name(fn) + " skipped"); break;
    }
    return total;
}

// GS k: a barcode, skipped in both of its forms (NUL-ended or counted data).
std::size_t EscposParser::gs_barcode(const std::uint8_t* p, std::size_t n) {
    if (n < 3) return 0;
    const std::uint8_t m = p[2];
    if (m <= 6) {
        std::size_t end = find_nul(p, n, 3, 256);
        if (end == std::string::npos) {
            // Without a NUL the command may just be unfinished, so the parser waits until 256
            // bytes after the header have come. Past that it drops three bytes and reads the rest
            // as ordinary stream, which keeps it from waiting for ever.
            if (n < 3 + 256) return 0;
            report("unknown command GS " + byte_name(p[1]) + " skipped");
            return 3;
        }
        report("barcode is not drawn; skipped");
        return end + 1;
    }
    if (n < 4) return 0;
    bool skipped;
    std::size_t total = with_data(n, 4, p[3], "barcode", skipped);
    if (total && !skipped) report("barcode is not drawn; skipped");
    return total;
}

std::size_t EscposParser::fs(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    const std::uint8_t c = p[1];
    switch (c) {
    case '&':
    case '.': return 2;  // two-byte character mode on/off
    case '!':
    case '-':
    case 'W':
    case 'C':
        if (n < 3) return 0;
        return 3;
    case 'S':
        if (n < 4) return 0;
        return 4;
    case 'p':
        if (n < 4) return 0;
        report("FS p stored image is not drawn; skipped");
        return 4;
    case '(': {
        if (n < 5) return 0;
        bool skipped;
        std::size_t total = with_data(n, 5, le16(p + 3), "FS ( function", skipped);
        if (total && !skipped) report("FS ( " + byte_name(p[2]) + " function skipped");
        return total;
    }
    default: report("unknown command FS " + byte_name(c) + " skipped"); return 2;
    }
}

std::size_t EscposParser::dle(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    switch (p[1]) {
    case 0x04:
        if (n < 3) return 0;
        sink_.status_request(p[2]);
        return 3;
    case 0x05:  // DLE ENQ: recovery requests, nothing to recover from here
        if (n < 3) return 0;
        return 3;
    case 0x14: {
        if (n < 3) return 0;
        std::size_t len = p[2] == 8 ? 10 : 5;
        if (n < len) return 0;
        return len;
    }
    // Only the DLE is dropped, not the byte after it, since that byte may be text or the start of
    // a command that should still be read.
    default: report("control byte " + byte_name(p[0]) + " skipped"); return 1;
    }
}

}  // namespace tallyslip::vprinter
