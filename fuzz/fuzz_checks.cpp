/*
 * Each check runs one input through the order, settings or ESC/POS code and compares results that
 * must agree whatever the bytes are. Order bytes are parsed, printed and parsed again, and then
 * each order checked is turned into blocks whose layout and text are compared with the receipt
 * text. Settings pass through a store that the config calls share, so the text and values of the
 * first load are taken before the second load. Printer bytes are read three times with different
 * cuts, and a recording sink turns the parser's calls into logs that must be equal.
 */
#include "fuzz/fuzz_checks.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallyslip/system/config.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/order/value.hpp"
#include "tools/escpos_parser.hpp"

namespace tallyslip::fuzz {

namespace {

// The view borrows the bytes and carries their length, so zero bytes inside the input stay part of
// the text and no terminator is needed.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------- order files

// An export file with more orders than this proves nothing new per order.
constexpr std::size_t MAX_ORDERS_CHECKED = 64;

// The input passed check_utf8 before it was parsed, so a bad sequence found here arose on the way
// to the block. That is why the Utf8Error becomes a finding instead of a quiet return.
void expect_utf8(const std::string& text, const std::string& what) {
    try {
        check_utf8(text);
    } catch (const Utf8Error& e) {
        throw FuzzFinding(what + " is not valid UTF-8: " + e.what());
    }
}

// Printing a parsed document and parsing the print must give the same print:
// the receipt shows values through the same printer.
void check_round_trip(const Value& document) {
    std::string once = to_json(document);
    Value again;
    try {
        again = parse_json(once);
    } catch (const JsonParseError& e) {
        throw FuzzFinding(std::string("the printed document does not parse: ") + e.what());
    }
    // Two prints are compared, not the print with the input, so a different spelling in the input,
    // such as extra spaces, does not count as a change.
    if (to_json(again) != once) throw FuzzFinding("the printed document prints differently once parsed");
}

// Only an OrderError ends the check quietly, and only from order_to_blocks. Once that call has
// succeeded, an exception from decode_order escapes to the caller.
void check_order(const Value& order, long long number) {
    std::vector<Block> blocks;
    try {
        blocks = order_to_blocks(order, number);
    } catch (const OrderError&) {
        return;
    }
    // The blocks were made, so the receipt text can be made on its own.
    const std::string text = decode_order(order);

    if (blocks.size() != 5 && blocks.size() != 6)
        throw FuzzFinding("order_to_blocks gave " + std::to_string(blocks.size()) + " blocks");
    // Five blocks are head, body, QR, number and a last text. A sixth block sits between body and
    // QR, which moves the QR from index 2 to 3 and the number from 3 to 4.
    const bool attributes = blocks.size() == 6;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        const std::size_t qr_at = attributes ? 3 : 2;
        const char* want = i == qr_at ? "qr" : "text";
        // Type and text are tested before they are read. Once the loop is done, every block is
        // known to have text, which the lines after it rely on when they dereference blocks
        // without a test.
        if (!b.type || *b.type != want || !b.text)
            throw FuzzFinding("block " + std::to_string(i) + " is not a " + want + " block with text");
        // Equality is the failure here: a QR block must have no imager (true == true fails), and a
        // text block must have one (false == false fails).
        if ((i == qr_at) == static_cast<bool>(b.imager))
            throw FuzzFinding("block " + std::to_string(i) + " has the wrong imager");
        expect_utf8(*b.text, "the text of block " + std::to_string(i));
    }
    const std::string& head = *blocks[0].text;
    const std::string& body = *blocks[1].text;
    std::size_t head_breaks = 0;
    // The comparison adds 0 or 1. Two breaks mean three lines, the last without a break of its
    // own, which is why the "\n" is put back between head and body below.
    for (char c : head) head_breaks += c == '\n';
    if (head_breaks != 2) throw FuzzFinding("the head band does not hold three lines");
    if (head + "\n" + body != text) throw FuzzFinding("head and body do not add up to the receipt text");
    if (*blocks[blocks.size() - 2].text != std::to_string(number)) throw FuzzFinding("the number band is wrong");
}

// ---------------------------------------------------------------- settings

// Names that a store read from `written` (the written-back form) can hold:
// each section header, and each key before its " = ".
std::pair<std::vector<std::string>, std::vector<std::string>> names_in(const std::string& written) {
    // These names are looked up even if the written text lacks them, so that a setting which is
    // absent is compared as well.
    std::set<std::string> sections{"DEFAULT", "printer", "general", "websocket"};
    std::set<std::string> keys{"network_ip", "vendor_id", "log_file", "url"};
    std::size_t start = 0;
    while (start < written.size()) {
        std::size_t end = written.find('\n', start);
        if (end == std::string::npos) end = written.size();
        std::string_view line(written.data() + start, end - start);
        // The step past the break comes before the skips below, or a skipped line would be read
        // forever. On a last line without a break, start becomes size + 1 and the loop ends.
        start = end + 1;
        // A line that starts with a tab is passed over, so brackets or " = " inside it are not
        // taken for a section or a key.
        if (line.empty() || line.front() == '\t') continue;
        // A lone "[" fails this test, since one character cannot be both brackets, so size() - 2
        // cannot wrap around. "[]" gives an empty section name.
        if (line.front() == '[' && line.back() == ']') {
            sections.emplace(line.substr(1, line.size() - 2));
        } else if (std::size_t eq = line.find(" = "); eq != std::string_view::npos) {
            // The first " = " ends the key: "a = b = c" gives the key "a".
            keys.emplace(line.substr(0, eq));
            // Looked up in capitals too: keys are found whatever their case.
            std::string upper(line.substr(0, eq));
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            keys.insert(std::move(upper));
        }
    }
    // A hostile file may hold thousands; the first few show any fault.
    constexpr std::size_t limit = 24;
    // The sets have dropped duplicates and sorted the names by byte, so the cut keeps the first 24
    // of each in that order. read_values then makes at most 24 * 24 = 576 lookups a pass.
    std::vector<std::string> s(sections.begin(), sections.end()), k(keys.begin(), keys.end());
    if (s.size() > limit) s.resize(limit);
    if (k.size() > limit) k.resize(limit);
    return {std::move(s), std::move(k)};
}

// Every looked-up value, or the error that reading it gave.
std::vector<std::string> read_values(const std::vector<std::string>& sections, const std::vector<std::string>& keys) {
    // Results are told apart only by their position, so two passes can be compared only if they
    // use the same lists in the same order.
    std::vector<std::string> out;
    for (const auto& section : sections) {
        for (const auto& key : keys) {
            try {
                auto value = get_config_value(section, key);
                // The "=" keeps a value apart from the other outcomes: a setting whose value is
                // "absent" gives "=absent", and an empty one gives "=".
                out.push_back(value ? "=" + *value : "absent");
            } catch (const ConfigValueError& e) {
                out.push_back(std::string("error: ") + e.what());
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- ESC/POS

// Writes down every call, so that two readings of one stream can be compared.
// Text runs may be cut where the pieces of a stream end, so adjacent runs
// are written down as one.
class Recorder : public vprinter::EscposSink {
public:
    std::string log;

    void initialize() override { note("initialize"); }
    void text(std::string_view t) override {
        // A run is opened only if the last call was not text. "ab" then "c" logs "\ntext:abc",
        // just as "abc" does, while a line feed between them gives two runs.
        if (!in_text_) log += "\ntext:";
        log += t;
        in_text_ = true;
    }
    void line_feed() override { note("lf"); }
    void feed_lines(int n) override { note("feed_lines " + std::to_string(n)); }
    void feed_dots(int n) override { note("feed_dots " + std::to_string(n)); }
    void set_alignment(int a) override {
        if (a < 0 || a > 2) throw FuzzFinding("alignment " + std::to_string(a));
        note("align " + std::to_string(a));
    }
    void set_emphasis(bool on) override { note(on ? "bold on" : "bold off"); }
    void set_underline(int n) override {
        if (n < 0 || n > 2) throw FuzzFinding("underline " + std::to_string(n));
        note("underline " + std::to_string(n));
    }
    void set_print_mode(std::uint8_t m) override { note("mode " + std::to_string(m)); }
    void set_character_size(int w, int h) override {
        if (w < 1 || w > 8 || h < 1 || h > 8)
            throw FuzzFinding("character size " + std::to_string(w) + "x" + std::to_string(h));
        note("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_line_spacing(int n) override { note("spacing " + std::to_string(n)); }
    void raster(int width_bytes, int height, int mode, std::span<const std::uint8_t> data) override {
        // The signs are tested first because a negative int would become a huge size_t. The
        // product is taken in size_t so that large dimensions do not overflow int.
        if (width_bytes < 0 || height < 0 ||
            data.size() != static_cast<std::size_t>(width_bytes) * static_cast<std::size_t>(height))
            throw FuzzFinding("raster of " + std::to_string(width_bytes) + "x" + std::to_string(height) + " with " +
                              std::to_string(data.size()) + " bytes");
        // A checksum stands for the pixels, which keeps the log short and still shows changed data
        // at the same size.
        note("raster " + std::to_string(width_bytes) + "x" + std::to_string(height) + " mode " + std::to_string(mode) +
             " sum " + std::to_string(sum(data)));
    }
    void qr_model(int m) override { note("qr model " + std::to_string(m)); }
    void qr_module_size(int n) override { note("qr size " + std::to_string(n)); }
    void qr_error_level(int n) override { note("qr level " + std::to_string(n)); }
    void qr_store(std::span<const std::uint8_t> data) override {
        note("qr store " + std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    void qr_print() override { note("qr print"); }
    void cut(bool full, int feed) override {
        note(std::string(full ? "cut full " : "cut partial ") + std::to_string(feed));
    }
    void unknown(std::size_t offset, const std::string& what) override {
        // The offset is part of the log, so it must count from the start of the stream; one
        // counted within a piece would make the readings differ.
        note("unknown at " + std::to_string(offset) + ": " + what);
    }

private:
    // True while the last call logged was text. The other calls clear it by going through note().
    bool in_text_ = false;

    void note(const std::string& call) {
        log += '\n';
        log += call;
        in_text_ = false;
    }
    static std::uint64_t sum(std::span<const std::uint8_t> data) {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        // The multiplication wraps modulo 2^64, as unsigned arithmetic does. Each byte is mixed in
        // before the multiplication, so the order of the bytes matters too.
        for (std::uint8_t b : data) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

// The pieces must add up to the size of the stream: subspan needs each one to lie inside it, and
// the byte count is compared at the end. Each call has its own recorder and parser, so no state
// passes from one reading to the next.
std::string read_stream(std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& pieces) {
    Recorder recorder;
    vprinter::EscposParser parser(recorder);
    std::size_t at = 0;
    for (std::size_t size : pieces) {
        parser.feed(bytes.subspan(at, size));
        at += size;
    }
    // The end of the stream is announced before the count and the log are read, so calls made by
    // finish() are compared too.
    parser.finish();
    if (parser.bytes_seen() != bytes.size()) throw FuzzFinding("the reader counted the wrong number of bytes");
    return recorder.log;
}

}  // namespace

void check_order_file(std::span<const std::uint8_t> bytes) {
    const std::string_view text = as_text(bytes);
    Value document;
    try {
        check_utf8(text);
        document = parse_json(text);
    } catch (const Utf8Error&) {
        return;
    } catch (const JsonParseError&) {
        return;
    }
    check_round_trip(document);
    // A document that is not an array is one order with the number 1. Array elements are numbered
    // from 1 as well, so orders[0] is also order 1, and an empty array has no order to check.
    if (!document.is_array()) {
        check_order(document, 1);
        return;
    }
    const Array& orders = document.as_array();
    for (std::size_t i = 0; i < orders.size() && i < MAX_ORDERS_CHECKED; ++i)
        check_order(orders[i], static_cast<long long>(i) + 1);
}

void check_settings_text(std::span<const std::uint8_t> bytes) {
    try {
        load_config_text(as_text(bytes));
    } catch (const ConfigFormatError&) {
        return;
    }
    const std::string written = config_text();
    const auto [sections, keys] = names_in(written);
    // These values must be read before the second load, which goes into the same store.
    const std::vector<std::string> before = read_values(sections, keys);
    try {
        load_config_text(written);
    } catch (const ConfigFormatError& e) {
        throw FuzzFinding(std::string("the written-back settings do not read back: ") + e.what());
    }
    // The first write may differ from the input, but writing what was read from it must change
    // nothing more.
    if (config_text() != written) throw FuzzFinding("the written-back settings change when read and written again");
    if (read_values(sections, keys) != before)
        throw FuzzFinding("a setting reads differently after the settings were written back");
}

void check_escpos_stream(std::span<const std::uint8_t> bytes) {
    const std::string whole = read_stream(bytes, {bytes.size()});

    // Pieces of 1 to 64 bytes, cut the same way every time for one input.
    std::vector<std::size_t> pieces;
    // The seed depends on the length alone, so inputs of equal length are cut at the same places.
    std::uint64_t state = bytes.size() * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t left = bytes.size(); left > 0;) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top six bits give 0 to 63, and adding 1 rules out an empty piece, which would never
        // reduce left. The minimum trims the last piece: with 10 bytes left and a draw of 41, the
        // piece is 10.
        std::size_t size = std::min<std::size_t>(left, 1 + (state >> 58));
        pieces.push_back(size);
        left -= size;
    }
    if (read_stream(bytes, pieces) != whole)
        throw FuzzFinding("the stream reads differently when it arrives in pieces");
    // The parentheses matter: they make size() elements of 1, where braces would make a list of
    // two numbers.
    if (read_stream(bytes, std::vector<std::size_t>(bytes.size(), 1)) != whole)
        throw FuzzFinding("the stream reads differently when it arrives byte by byte");
}

}  // namespace tallyslip::fuzz
