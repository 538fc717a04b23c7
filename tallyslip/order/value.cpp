/*
 * Builds, queries, frees, prints and parses the JSON values that receipts are read from. Text
 * passes through mask_long_whole_numbers and then nlohmann's event parser, whose callbacks on
 * ValueBuilder assemble a Value tree; the builder also carries the reason for a failure back to
 * parse_json, which turns it into a JsonParseError. In the other direction to_json walks a tree
 * and appends to one string, leaving doubles to format_double and whole numbers to their stored
 * digits. Both directions share the limit MAX_JSON_DEPTH. check_utf8 is a separate step that
 * parse_json does not call.
 */
#include "tallyslip/order/value.hpp"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace tallyslip {

// ---------------------------------------------------------------- Object

const Value* Object::find(std::string_view key) const {
    // A linear scan in document order, so the cost grows with the number of members. The pointer
    // returned points into the vector and dies as soon as members reallocates.
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

void Object::set(std::string key, Value value) {
    // An existing key keeps its place and a new one goes to the end, which is what keeps document
    // order. The append may reallocate, so pointers from an earlier find must not be used after
    // set.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    members.emplace_back(std::move(key), std::move(value));
}

// ---------------------------------------------------------------- Value

namespace {

// Accepts "0", "-0" and "-12"; refuses "", "-", "+5" and "007". The sign is dropped first, so the
// checks for emptiness and for a leading zero see the digits alone.
bool valid_whole_text(std::string_view t) {
    if (!t.empty() && t.front() == '-') t.remove_prefix(1);
    if (t.empty()) return false;
    if (t.size() > 1 && t.front() == '0') return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Value Value::whole_number(std::string_view digits) {
    if (!valid_whole_text(digits)) throw std::invalid_argument("not a whole number: '" + std::string(digits) + "'");
    std::int64_t n = 0;
    // from_chars reads the minus sign itself and reports a value that does not fit instead of
    // wrapping. So "9223372036854775807" is stored as an int64, while "9223372036854775808" fails
    // here and keeps its digits as a BigWhole.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    Value v;
    if (ec == std::errc() && end == digits.data() + digits.size()) {
        v.data_ = n;
    } else {
        v.data_ = BigWhole{std::string(digits == "-0" ? "0" : digits)};
    }
    return v;
}

// A deep document would otherwise be freed by a recursion as deep as the
// document; moving the children onto a heap stack first keeps it flat.
Value::~Value() {
    // Scalars, text and empty containers leave at once without building a vector. The loop below
    // depends on this: whatever it destroys has already been emptied, so its destructor ends here
    // and does not start a loop of its own.
    bool nested = false;
    if (auto* a = std::get_if<Array>(&data_)) nested = !a->empty();
    else if (auto* o = std::get_if<Object>(&data_)) nested = !o->empty();
    if (!nested) return;
    std::vector<Value> pending;
    move_children_into(pending);
    while (!pending.empty()) {
        // The value must be moved out before pop_back, and its children go to pending before v is
        // destroyed at the end of the round. When pending grows it moves its elements, because
        // Value's move is noexcept; the emptied originals are then cheap to destroy.
        Value v = std::move(pending.back());
        pending.pop_back();
        v.move_children_into(pending);
    }
}

// Takes over just the children that could have children themselves. Scalars and text are destroyed
// by clear(), together with the emptied shells of the containers moved out, so no destructor
// called from here goes deeper.
void Value::move_children_into(std::vector<Value>& out) {
    if (auto* a = std::get_if<Array>(&data_)) {
        for (auto& e : *a)
            if (e.is_array() || e.is_object()) out.push_back(std::move(e));
        a->clear();
    } else if (auto* o = std::get_if<Object>(&data_)) {
        for (auto& m : o->members)
            if (m.second.is_array() || m.second.is_object()) out.push_back(std::move(m.second));
        o->members.clear();
    }
}

Value::Type Value::type() const {
    // The case numbers are positions in the variant data_, so reordering or inserting an
    // alternative there means changing this switch and the one in is_empty_like. Positions 2 and
    // 3, int64 and BigWhole, are one type to callers.
    switch (data_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Boolean;
    case 2:
    case 3: return Type::WholeNumber;
    case 4: return Type::Float;
    case 5: return Type::Text;
    case 6: return Type::Array;
    default: return Type::Object;
    }
}

namespace {
// Being noreturn, it lets as_double, int64 and whole_text end in a call to it without a return
// statement after it.
[[noreturn]] void wrong_type(const Value& v, const char* wanted) {
    throw std::logic_error(std::string("JSON value is ") + describe_type(v) + ", not " + wanted);
}
}  // namespace

bool Value::as_bool() const {
    if (!is_bool()) wrong_type(*this, "a boolean");
    return std::get<bool>(data_);
}
const std::string& Value::as_text() const {
    if (!is_text()) wrong_type(*this, "text");
    return std::get<std::string>(data_);
}
const Array& Value::as_array() const {
    if (!is_array()) wrong_type(*this, "an array");
    return std::get<Array>(data_);
}
Array& Value::as_array() {
    if (!is_array()) wrong_type(*this, "an array");
    return std::get<Array>(data_);
}
const Object& Value::as_object() const {
    if (!is_object()) wrong_type(*this, "an object");
    return std::get<Object>(data_);
}
Object& Value::as_object() {
    if (!is_object()) wrong_type(*this, "an object");
    return std::get<Object>(data_);
}

double Value::as_double() const {
    if (auto* d = std::get_if<double>(&data_)) return *d;
    if (auto* n = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*n);
    // Digits beyond the range of a double, such as a 400-digit number, come back from strtod as
    // infinity, not as an error.
    if (auto* b = std::get_if<BigWhole>(&data_)) return std::strtod(b->digits.c_str(), nullptr);  // correctly rounded
    wrong_type(*this, "a number");
}

// A BigWhole throws here too, although is_whole() is true for it. Check fits_int64() first, or use
// whole_text(), which serves both forms.
std::int64_t Value::int64() const {
    if (auto* n = std::get_if<std::int64_t>(&data_)) return *n;
    wrong_type(*this, "a whole number within 64 bits");
}

std::string Value::whole_text() const {
    if (auto* n = std::get_if<std::int64_t>(&data_)) return std::to_string(*n);
    if (auto* b = std::get_if<BigWhole>(&data_)) return b->digits;
    wrong_type(*this, "a whole number");
}

// Does not throw on a value of another type, so nullptr alone does not tell a missing key from a
// value that is no object. A key present with a JSON null gives a non-null pointer.
const Value* Value::find(std::string_view key) const {
    if (auto* o = std::get_if<Object>(&data_)) return o->find(key);
    return nullptr;
}

bool Value::is_empty_like() const {
    switch (data_.index()) {
    case 0: return true;
    case 1: return !std::get<bool>(data_);
    case 2: return std::get<std::int64_t>(data_) == 0;
    case 3: return false;  // beyond 64 bits, never zero
    // Negative zero compares equal to 0.0 and counts as empty; NaN does not.
    case 4: return std::get<double>(data_) == 0.0;
    case 5: return std::get<std::string>(data_).empty();
    case 6: return std::get<Array>(data_).empty();
    default: return std::get<Object>(data_).empty();
    }
}

const char* describe_type(const Value& value) {
    // There is no default case, so a compiler that checks enum switches can point out a Type added
    // without a description.
    switch (value.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Boolean: return "a boolean";
    case Value::Type::WholeNumber:
    case Value::Type::Float: return "a number";
    case Value::Type::Text: return "text";
    case Value::Type::Array: return "an array";
    case Value::Type::Object: return "an object";
    }
    return "unknown";
}

// ---------------------------------------------------------------- printing

std::string format_double(double d) {
    // Must come before to_chars: the text for NaN or infinity has no exponent part, and the
    // splitting below relies on finding an 'e'.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // The longest shortest-form text of a double, such as -1.7976931348623157e+308, has 24
    // characters, so the buffer cannot run out.
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back
    // as the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. -1.25e+16
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    // The number is taken apart into bare digits and a decimal exponent and laid out anew.
    // -1.25e+16 gives a minus sign, "125" and 16; zero gives "0" and 0, which ends as "0.0", or
    // "-0.0" for negative zero.
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view exp_text = sci.substr(epos + 1);
    // from_chars accepts a leading '-' but not a '+', and would leave exp at 0 for "+16".
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    // The first digit stands before the point and the rest follow it; a single digit gets no
    // point. 1.5e16 prints as "1.5e+16", and 0.00001 has exponent -5, padded to two digits:
    // "1e-05".
    if (exp >= 16 || exp < -4) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        std::string e = std::to_string(exp < 0 ? -exp : exp);
        if (e.size() < 2) e.insert(0, 1, '0');
        out += e;
    } else if (exp >= 0) {
        // An exponent of n means n + 1 digits before the point. 1000.0 has digits "1" and exponent
        // 3, so int_len is 4: three zeros are added, then ".0". 12.5 has digits "125" and exponent
        // 1, so the point goes in after two digits.
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out += '.';
            out.append(digits, int_len);
        }
    } else {
        // Exponents -1 to -4 arrive here. 0.1 has exponent -1 and needs no zeros after the point;
        // 0.00125 has exponent -3 and needs two before "125".
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

namespace {

void append_json_string(std::string& out, const std::string& s) {
    out += '"';
    // The bytes are read as unsigned char because, where char is signed, the bytes of a non-ASCII
    // character would be negative, pass the test for c < 0x20 and be escaped as control
    // characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void append_json(std::string& out, const Value& v, std::size_t depth) {
    // Only arrays and objects make a level, as when parsing: every parsed
    // value prints, a leaf in the deepest array included.
    if (depth > MAX_JSON_DEPTH && (v.is_array() || v.is_object()))
        throw std::length_error("JSON value nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    // The recursion passes depth + 1 for children, so a container at level 512 still prints, and
    // one inside it throws at level 513 before anything of it is written.
    switch (v.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Type::WholeNumber: out += v.whole_text(); break;
    case Value::Type::Float: {
        double d = v.as_double();
        // JSON has no words for these; null is what other writers use.
        out += std::isfinite(d) ? format_double(d) : "null";
        break;
    }
    case Value::Type::Text: append_json_string(out, v.as_text()); break;
    case Value::Type::Array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ',';
            first = false;
            append_json(out, e, depth + 1);
        }
        out += ']';
        break;
    }
    case Value::Type::Object: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.as_object().members) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, k);
            out += ':';
            append_json(out, e, depth + 1);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string to_json(const Value& value) {
    std::string out;
    // The root counts as level 1, matching the parser, where the outermost container is the first
    // on its stack. If append_json throws, the partial text is lost with out and the caller gets
    // none of it.
    append_json(out, value, 1);
    return out;
}

// ---------------------------------------------------------------- UTF-8

namespace {
// Reads s[at], so callers must pass an offset inside the text. That byte is both the position
// reported and the one printed.
[[noreturn]] void bad_utf8(const unsigned char* s, std::size_t at, const char* what) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", s[at]);
    throw Utf8Error(at, "invalid UTF-8 at byte offset " + std::to_string(at) + ": " + what + " " + hex);
}
}  // namespace

void check_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Just the second byte ever has a narrower range; later ones are always 0x80 to 0xBF. For
        // example E0 80 80 fails at its second byte, since after E0 it must be at least A0, and ED
        // A0 80 fails because after ED it may be at most 9F.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        }  // no overlong forms
        else if (c >= 0xE1 && c <= 0xEC)
            len = 3;
        else if (c == 0xED) {
            len = 3;
            hi = 0x9F;
        }  // no surrogates
        else if (c >= 0xEE && c <= 0xEF)
            len = 3;
        else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        }  // nothing above U+10FFFF
        else
            bad_utf8(s, i, "byte that cannot start a character,");
        for (std::size_t k = 1; k < len; ++k) {
            // The bound is tested before the byte is read. A cut-off character is reported at its
            // first byte: for 'a' followed by E2 82 the offset is 1 and the byte shown is 0xE2. A
            // wrong byte in the middle is reported at its own offset instead.
            if (i + k >= n) bad_utf8(s, i, "character cut off at the end, starting with");
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (s[i + k] < min || s[i + k] > max) bad_utf8(s, i + k, "unexpected byte");
        }
        i += len;
    }
}

// ---------------------------------------------------------------- parsing

JsonParseError::JsonParseError(std::size_t line, std::size_t column, std::size_t byte, std::string description)
    : std::runtime_error("invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) +
                         " (byte " + std::to_string(byte) + "): " + description),
      line_(line),
      column_(column),
      byte_(byte),
      description_(std::move(description)) {}

namespace {

using Json = nlohmann::json;

JsonParseError error_at(std::string_view text, std::size_t byte, std::string description) {
    // Keeps the loop below inside the text when the reported position lies past the end, as it may
    // for input that stops too early.
    if (byte > text.size()) byte = text.size();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < byte; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return JsonParseError(line, column, byte, std::move(description));
}

// Offset of the bracket that opens level MAX_JSON_DEPTH + 1.
std::size_t too_deep_offset(std::string_view text) {
    // ValueBuilder learns of the depth through callbacks that carry no position, so the bracket is
    // looked up afterwards by a second scan. Counting without matching bracket kinds is enough,
    // because the parser has already accepted everything before that bracket.
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and brackets inside strings are not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return i;
        } else if (c == ']' || c == '}') {
            if (depth) --depth;
        }
    }
    return text.size();
}

// nlohmann's message starts with its own tag and position; keep only what
// went wrong, the position is given separately.
std::string describe_parse_error(const std::string& what) {
    std::string_view w = what;
    if (w.starts_with("[json.exception.")) {
        auto close = w.find("] ");
        if (close != std::string_view::npos) w.remove_prefix(close + 2);
    }
    if (w.starts_with("parse error at line ")) {
        auto colon = w.find(": ");
        if (colon != std::string_view::npos) w.remove_prefix(colon + 2);
    }
    // The reader quotes the whole token it was reading, which for an
    // unterminated string is the rest of the file; its end is what matters.
    constexpr std::string_view marker = "last read: '";
    constexpr std::size_t keep = 40;
    auto at = w.find(marker);
    if (at != std::string_view::npos && w.size() - (at + marker.size()) > keep + 1) {
        std::string_view token = w.substr(at + marker.size());
        // Keeps the last 41 bytes: with 100 bytes after the marker, start is 59. The loop then
        // steps back to the first byte of a character, so the shortened text does not begin in the
        // middle of one and may be a few bytes longer.
        std::size_t start = token.size() - (keep + 1);  // the closing quote stays
        while (start > 0 && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80) --start;
        return std::string(w.substr(0, at + marker.size())) + "..." + std::string(token.substr(start));
    }
    return std::string(w);
}

// The reader underneath converts a whole number too long for 64 bits to a
// double first and refuses it as an overflow when it exceeds the range of a
// double (about 309 digits), before our handler sees its digits. Whole numbers
// must stay exact at any length, so such numbers are replaced, in a copy of
// the text, by a decimal of the same length ("1.000...") and put back by
// their place among the document's numbers. Keeping the length keeps every
// error position true. Only valid JSON integers are replaced, so what was
// invalid stays invalid.
constexpr std::size_t LONG_WHOLE_NUMBER_DIGITS = 300;

std::optional<std::string> mask_long_whole_numbers(std::string_view text, std::map<std::size_t, std::string>& found) {
    // Stays empty when nothing needs replacing, so ordinary documents are not copied.
    std::optional<std::string> masked;
    // Counts the numbers met so far, long or not. It must advance exactly as numbers_ does in
    // ValueBuilder, or a long number would be put back in the wrong place. The two can differ on
    // invalid text, but then the parse fails and the result is thrown away.
    std::size_t number_index = 0;
    auto is_number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        // Strings, keys included, are skipped whole, since digits in them are not numbers. An
        // escape skips two characters; on an unterminated string i may pass the end, which the
        // loop conditions allow for.
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < text.size() && is_number_char(text[end])) ++end;
        std::string_view token = text.substr(i, end - i);
        std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
        // A long run with a leading zero is left as it is, so the parser still refuses it. A token
        // with a point or an exponent is no whole number and is also left alone.
        bool whole = !digits.empty() && digits.front() != '0' &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (whole && digits.size() > LONG_WHOLE_NUMBER_DIGITS) {
            if (!masked) masked.emplace(text);
            found.emplace(number_index, std::string(token));
            // A token of 301 digits becomes "1." and 299 zeros, again 301 characters. The value is
            // 1, which cannot overflow, and the point makes the parser report it through
            // number_float. A minus sign is lost here but kept in found.
            std::string stand_in = "1." + std::string(token.size() - 2, '0');
            masked->replace(i, token.size(), stand_in);
        }
        ++number_index;
        i = end;
    }
    return masked;
}

// Receives the parser's events in document order. stack_ holds the containers still open,
// outermost first; a finished value goes into the last one, or into root when none is open. A
// callback that returns false stops the parse.
class ValueBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return add(Value()); }
    bool boolean(bool b) override { return add(Value(b)); }
    // Each of the three number callbacks must advance numbers_, because long numbers are found
    // again by that count.
    bool number_integer(number_integer_t n) override { return ++numbers_, add(Value(n)); }
    // Values above the int64 maximum become a BigWhole in Value's constructor and stay exact.
    bool number_unsigned(number_unsigned_t n) override { return ++numbers_, add(Value(n)); }
    bool number_float(number_float_t d, const string_t& text) override {
        std::size_t index = numbers_++;
        if (auto it = long_whole_numbers.find(index); it != long_whole_numbers.end())
            return add(Value::whole_number(it->second));
        // Whole numbers too long for 64 bits arrive here with their digits.
        if (text.find_first_of(".eE") == string_t::npos) return add(Value::whole_number(text));
        return add(Value(d));
    }
    bool string(string_t& s) override { return add(Value(std::move(s))); }
    bool binary(binary_t&) override { return false; }  // never produced by JSON text

    bool start_object(std::size_t) override { return open(Value(Object{})); }
    // The key waits in the frame of its own object until its value is complete, so a nested
    // object, which has its own frame, cannot overwrite it.
    bool key(string_t& k) override {
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() override {
        // Repeats are settled once, when the object is complete, so add can append members without
        // searching. It must happen before close moves the container away.
        dedupe(stack_.back().container.as_object());
        return close();
    }
    bool start_array(std::size_t) override { return open(Value(Array{})); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The position is stored as the parser gives it; parse_json turns it into an offset.
        error_position_ = position;
        error_ = describe_parse_error(ex.what());
        return false;
    }

    Value root;
    // Whole numbers beyond the range of a double, by their place among the
    // document's numbers (see mask_long_whole_numbers).
    std::map<std::size_t, std::string> long_whole_numbers;
    // Set apart from error_ because a parse stopped by a callback's false return does not reach
    // parse_error, leaving no message or position.
    bool too_deep = false;
    std::size_t error_position_ = 0;
    std::string error_;

private:
    std::size_t numbers_ = 0;
    struct Frame {
        Value container;
        std::string key;
    };
    std::vector<Frame> stack_;

    bool add(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Frame& top = stack_.back();
        if (top.container.is_array()) top.container.as_array().push_back(std::move(v));
        else top.container.as_object().members.emplace_back(std::move(top.key), std::move(v));
        return true;
    }
    bool open(Value container) {
        // With 512 containers open the stack is full, and the next bracket is refused before it is
        // pushed.
        if (stack_.size() >= MAX_JSON_DEPTH) {
            too_deep = true;
            return false;
        }
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }
    bool close() {
        // The frame must be popped before add runs, so that the last frame is then the parent and
        // not the container itself.
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return add(std::move(done));
    }

    // A repeated key keeps its first position and takes the later value.
    static void dedupe(Object& o) {
        auto& m = o.members;
        if (m.size() < 2) return;
        std::vector<Member> out;
        // Needed for more than speed: in the branch for large objects index holds views of the
        // keys in out. A reallocation would move those strings, and short ones store their
        // characters inside the string object, so the views would dangle.
        out.reserve(m.size());
        // Up to 16 members are compared pairwise, 120 comparisons at the most, without building a
        // hash table. For keys a, b, a with values 1, 2, 3 the result is a: 3, b: 2.
        if (m.size() <= 16) {
            for (auto& member : m) {
                bool replaced = false;
                for (auto& kept : out)
                    if (kept.first == member.first) {
                        kept.second = std::move(member.second);
                        replaced = true;
                        break;
                    }
                if (!replaced) out.push_back(std::move(member));
            }
        } else {
            std::unordered_map<std::string_view, std::size_t> index;
            index.reserve(m.size());
            bool any_repeat = false;
            // A first pass that moves nothing. Without a repeat, the usual case, the object is
            // left as it is.
            for (std::size_t i = 0; i < m.size() && !any_repeat; ++i) any_repeat = !index.emplace(m[i].first, i).second;
            if (!any_repeat) return;
            // The views from the first pass point at keys in m, which are about to be moved from.
            // The index is refilled with views of the keys in out, hence out.back().first after
            // the push and not member.first.
            index.clear();
            for (auto& member : m) {
                auto it = index.find(member.first);
                if (it != index.end()) {
                    out[it->second].second = std::move(member.second);
                } else {
                    out.push_back(std::move(member));
                    index.emplace(out.back().first, out.size() - 1);
                }
            }
        }
        m = std::move(out);
    }
};

}  // namespace

Value parse_json(std::string_view text) {
    // The reader underneath would skip a byte-order mark; an export file
    // with one is not plain JSON text, so it is refused here.
    if (text.starts_with("\xEF\xBB\xBF"))
        throw error_at(text, 0, "unexpected byte-order mark (U+FEFF) before the JSON value");
    // The reader underneath takes a NUL byte for the end of the text, so
    // "[]" followed by a NUL and anything at all would pass as one document.
    // JSON text never holds one.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        throw error_at(text, nul,
                       "unexpected NUL byte; the text must be one JSON value with only white space after it");
    ValueBuilder builder;
    // Fills the builder's table before parsing starts. masked has to outlive the parse, since
    // input is a view of it; errors are still located in the original text, whose offsets are the
    // same.
    std::optional<std::string> masked = mask_long_whole_numbers(text, builder.long_whole_numbers);
    std::string_view input = masked ? std::string_view(*masked) : text;
    bool ok = Json::sax_parse(input.begin(), input.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
    // Tested before the general failure, which would find no message and report a plain syntax
    // error at the start of the text.
    if (builder.too_deep)
        throw error_at(text, too_deep_offset(text),
                       "arrays and objects nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    if (!ok) {
        // nlohmann counts the bytes read, the failing one included.
        std::size_t at = builder.error_position_ ? builder.error_position_ - 1 : 0;
        throw error_at(text, at, builder.error_.empty() ? "syntax error" : builder.error_);
    }
    // root is a member, not a local variable, so without std::move the return would copy the
    // entire tree.
    return std::move(builder.root);
}

}  // namespace tallyslip
