/*
 * Turns the parts of an Order into pieces of receipt text. The functions that take arrays or
 * objects check their shape through order_access and throw an OrderError that names the place,
 * while most printed values go through value_to_text, which accepts every type. Cutting, counting
 * and trimming work on code points, so a Hangul syllable is not split. Time stamps are read into
 * an instant first and then written in the wanted zone. The one piece of shared state is the
 * logger pointer, set at start-up and used when an attribute text does not parse.
 */
#include "tallyslip/order/order_decoder.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "tallyslip/system/log.hpp"
#include "tallyslip/order/order_access.hpp"

namespace tallyslip {

using namespace order_access;

namespace {
// Null until init_order_decoder_logger has run, so test it before each use.
Logger* g_logger = nullptr;
}

// Keeps the address and not a copy, so the logger must outlive the later calls that write to it.
void init_order_decoder_logger() { g_logger = &get_logger("tallyslip.order_decoder"); }
Logger* order_decoder_logger() { return g_logger; }

// Built during static initialisation, so initialisers of globals in other source files must not
// count on it. A code that is not listed is printed as it came.
const std::map<std::string, std::string, std::less<>> ORDER_PAYMENT_METHODS = {
    {"card", "카드"},     {"cash", "현금"},     {"prepaid", "선불권"}, {"point", "포인트"},
    {"ticket", "횟수권"}, {"discount", "할인"}, {"etc", "기타"},
};

// ---------------------------------------------------------------- text helpers

std::string value_to_text(const Value& value) {
    // Text is returned without quotes or escapes. The types that break out of the switch are
    // written as JSON below, where text inside an array does get its quotes.
    switch (value.type()) {
    case Value::Type::Text: return value.as_text();
    case Value::Type::WholeNumber: return value.whole_text();
    case Value::Type::Float: return format_double(value.as_double());
    case Value::Type::Null: return {};
    case Value::Type::Boolean:
    case Value::Type::Array:
    case Value::Type::Object: break;
    }
    try {
        return to_json(value);
    } catch (const std::length_error&) {
        // Only a value built in code can be nested this deep; parsed ones stop earlier.
        return value.is_array() ? "[...]" : "{...}";
    }
}

// A byte of the form 10xxxxxx continues a character and is not counted: "카드" has six bytes and
// counts as 2.
std::size_t count_code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

namespace {

// Decodes the code point starting at `i`; `len` gets its length in bytes.
// Malformed bytes count as one character each so that nothing is lost.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // `i` must be less than the size of `s`.
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t need = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // ASCII, a stray continuation byte and a sequence cut off by the end of the text all give one
    // byte. `len` is therefore at least 1, and loops that step by it come to an end.
    if (c < 0x80 || c < 0xC0 || i + need > s.size()) {
        len = 1;
        return c;
    }
    // The lead byte gives its low bits and each following byte adds six. E3 80 80 starts as 3,
    // becomes 0xC0 and ends as 0x3000, the ideographic space.
    char32_t cp = need == 2 ? (c & 0x1F) : need == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < need; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = need;
    return cp;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    // The zero-width space U+200B lies just past the 0x2000 to 0x200A range and is not trimmed.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte offset where the code point that ends just before `end` starts.
std::size_t previous_start(std::string_view s, std::size_t end) {
    // `end` must be above 0. A UTF-8 character has at most three continuation bytes, hence the
    // limit on steps; in malformed text the result may not be a real start, which the caller has
    // to test.
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && steps < 3) {
        --i;
        ++steps;
    }
    return i;
}

// The first `n` code points of `s`.
std::string_view first_code_points(std::string_view s, std::size_t n) {
    // A text with fewer than `n` characters comes back whole. The result is a view into `s` and
    // lives no longer than the text behind it.
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        std::size_t len;
        decode_at(s, i, len);
        i += len;
    }
    return s.substr(0, i);
}

// The last `n` code points of `s`.
std::string_view last_code_points(std::string_view s, std::size_t n) {
    std::size_t total = count_code_points(s);
    if (total <= n) return s;
    // With 11 characters and n = 4, skip is 7: the loop passes seven starting bytes and stops on
    // the eighth, which begins the result.
    std::size_t skip = total - n, i = 0, seen = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == skip) break;
            ++seen;
        }
        ++i;
    }
    return s.substr(i);
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t len;
        // A text of nothing but white space is used up here, so the second loop does not run and
        // the result is empty.
        if (!is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    while (end > begin) {
        std::size_t start = previous_start(text, end);
        // Keeps the backward step from reaching into what the first loop has already removed.
        if (start < begin) start = begin;
        std::size_t len;
        char32_t c = decode_at(text, start, len);
        // The decoded character has to end exactly at `end`; if it does not, the tail is malformed
        // and is left as it is.
        if (start + len != end || !is_unicode_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// ---------------------------------------------------------------- status, phone

std::string decode_status(std::string_view status) {
    // The match is exact, so "Created" with a capital letter falls through to the last line.
    if (status == "created") return "문의";
    if (status == "confirmed") return "확정";
    if (status == "completed") return "완료";
    if (status == "cancelled") return "취소";
    return "알수없음";
}

std::string decode_status(const Value& status) {
    // The explicit string_view selects the overload above for the text.
    return status.is_text() ? decode_status(std::string_view(status.as_text())) : "알수없음";
}

// Separators in the number fall into the masked middle: 01012345678 and 010-1234-5678 both give
// 010-****-5678. An empty number gives just the mask.
std::string mask_phone_number(std::string_view phone_number) {
    std::string out(first_code_points(phone_number, 3));
    out += "-****-";
    out += last_code_points(phone_number, 4);
    return out;
}

// ---------------------------------------------------------------- items, payments, memo

namespace {

// Names longer than this move the quantity part onto a line of its own.
constexpr std::size_t ONE_LINE_NAME_LENGTH = 15;

// Writes one item or option, line feed included. With a prefix of two spaces an item reads "  Cut
// 10000원 x 1 = 10000원", and an option gets two more spaces and "-- " before its name. The subtotal
// is printed as sent and not worked out from price and quantity.
void append_item_line(std::string& out, const Value& entry, std::string_view where, std::string_view prefix,
                      bool is_option) {
    const Object& o = object_of(entry, where);
    // The name must be text because its length decides the layout; price, quantity and subtotal
    // may be of any type, and null prints as nothing.
    const std::string& name = text_of(required(o, "name", where), key_label("name", where));
    std::string separator = " ";
    // A name of 15 characters stays on one line; from 16 on, the part from "x" moves to a second
    // line that starts with the prefix and ">>".
    if (count_code_points(name) > ONE_LINE_NAME_LENGTH) {
        separator = "\n";
        separator += prefix;
        separator += is_option ? "  >> " : " >> ";
    }
    std::string price = value_to_text(required(o, "price", where));
    std::string quantity = value_to_text(required(o, "quantity", where));
    std::string subtotal = value_to_text(required(o, "subtotal", where));
    if (is_option) out += "  ";
    out += prefix;
    if (is_option) out += "-- ";
    out += name + " " + price + "원" + separator + "x " + quantity + " = " + subtotal + "원\n";
}

}  // namespace

std::string get_order_items_txt(const Value& order_items, std::string_view prefix) {
    const Array& items = array_of(order_items, "'items'");
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::string where = element_path({}, "items", i);
        append_item_line(out, items[i], where, prefix, false);
        // append_item_line has already refused an entry that is not an object, so it has to run
        // before this lookup.
        const Value* options = items[i].find("itemOptions");
        // A missing key means no options, but a key that holds null goes on to array_of and is
        // refused.
        if (!options) continue;
        const Array& opts = array_of(*options, key_label("itemOptions", where));
        for (std::size_t k = 0; k < opts.size(); ++k)
            append_item_line(out, opts[k], element_path(where, "itemOptions", k), prefix, true);
    }
    // Trimming takes off the last line feed and also the prefix of the first line, so the caller
    // indents that line itself.
    return trim_unicode_space(out);
}

std::string get_customer_payments(const Value& customer_order_payments, std::string_view prefix) {
    const Array& payments = array_of(customer_order_payments, "'customerOrderPayments'");
    std::string out;
    for (std::size_t i = 0; i < payments.size(); ++i) {
        std::string where = element_path({}, "customerOrderPayments", i);
        const Object& p = object_of(payments[i], where);
        const Value& method = required(p, "paymentMethod", where);
        std::string word;
        if (method.is_text()) {
            auto it = ORDER_PAYMENT_METHODS.find(method.as_text());
            // A code without a table entry is printed as it is, so a new payment method still
            // shows on the receipt.
            word = it != ORDER_PAYMENT_METHODS.end() ? it->second : method.as_text();
        } else {
            word = value_to_text(method);
        }
        const Value* memo = p.find("memo");
        // A missing or null memo leaves its place empty and both spaces around it stay: "현금 :
        // 10000원".
        std::string memo_text = memo ? value_to_text(*memo) : std::string();
        std::string amount = value_to_text(required(p, "amount", where));
        // The line feed goes before each line but the first, so the text does not end in one.
        if (i) out += '\n';
        out += prefix;
        out += word + " : " + memo_text + " " + amount + "원";
    }
    return out;
}

std::string get_order_memo(const Value& order_logs) {
    const Array& logs = array_of(order_logs, "'orderLogs'");
    for (std::size_t i = 0; i < logs.size(); ++i) {
        std::string where = element_path({}, "orderLogs", i);
        const Object& entry = object_of(logs[i], where);
        const Value& action = required(entry, "action", where);
        // The first memo ends the search, and later entries are not looked at or checked. Entries
        // before it must be objects with an action, though an action that is not text is passed
        // over.
        if (action.is_text() && action.as_text() == "memo") return value_to_text(required(entry, "memo", where));
    }
    return {};
}

// ---------------------------------------------------------------- extra attributes

std::optional<std::string> get_additional_attributes(const Value& order, std::string_view prefix) {
    const Object& o = object_of(order, "the order");
    const Value* attachments = o.find("orderAttachments");
    if (!attachments) return std::string();
    const Array& list = array_of(*attachments, "'orderAttachments'");
    if (list.empty()) return std::string();

    // The last attachment alone counts; earlier ones are not examined.
    const Value& last = list.back();
    std::vector<std::string> lines;
    // An entry that is empty-like leaves `lines` empty and so ends in nullopt, not in the empty
    // text returned above.
    if (!last.is_empty_like()) {
        std::string where = element_path({}, "orderAttachments", list.size() - 1);
        const Object& attachment = object_of(last, where);
        const Value& attributes = required(attachment, "additionalAttributes", where);
        if (attributes.is_null()) return std::nullopt;
        std::string label = key_label("additionalAttributes", where);
        // The attributes are JSON held inside a JSON string, so they need a parse of their own.
        const std::string& json_text = text_of(attributes, label);
        Value decoded;
        bool parsed = true;
        try {
            decoded = parse_json(json_text);
        } catch (const JsonParseError& e) {
            // A text that does not parse is logged and then treated as no attributes. The shape
            // checks stand outside the try block, and their OrderError reaches the caller.
            parsed = false;
            if (g_logger) g_logger->warning(std::string("Failed to parse additionalAttributes: ") + e.what());
        }
        if (parsed) {
            // [], {} and "" all mean that there are no attributes. Other values that are not
            // arrays, such as null, a number or an object with keys, are refused.
            bool empty_shape = (decoded.is_array() && decoded.as_array().empty()) ||
                               (decoded.is_object() && decoded.as_object().empty()) ||
                               (decoded.is_text() && decoded.as_text().empty());
            if (!empty_shape && !decoded.is_array())
                throw OrderError(label + " must hold an array of attributes, not " + describe_type(decoded));
            if (decoded.is_array()) {
                const Array& attrs = decoded.as_array();
                for (std::size_t i = 0; i < attrs.size(); ++i) {
                    std::string at = "additionalAttributes[" + std::to_string(i) + "] in " + where;
                    const Object& a = object_of(attrs[i], at);
                    std::string text(prefix);
                    text += value_to_text(required(a, "label", at));
                    text += " : ";
                    text += value_to_text(required(a, "value", at));
                    lines.push_back(std::move(text));
                }
            }
        }
    }
    // Reached with no lines after an empty-like attachment, a failed parse or an empty shape.
    if (lines.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// ---------------------------------------------------------------- time stamps

namespace {

// A cursor over the text of a time stamp. accept and number move it only when they succeed, so a
// caller can try one form and then another from the same place. It holds a view, so the text must
// outlive it.
class TimestampReader {
public:
    explicit TimestampReader(std::string_view s) : s_(s) {}
    bool at_end() const { return pos_ == s_.size(); }
    bool accept(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool is_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    // Exactly `count` digits.
    bool number(int count, int& out) {
        // Length and digits are both checked before `pos_` or `out` changes.
        if (pos_ + static_cast<std::size_t>(count) > s_.size()) return false;
        int v = 0;
        for (int k = 0; k < count; ++k) {
            char c = s_[pos_ + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += static_cast<std::size_t>(count);
        out = v;
        return true;
    }
    void skip_digits() {
        while (is_digit()) ++pos_;
    }

private:
    std::string_view s_;
    // Does not pass s_.size(), which the equality test in at_end relies on.
    std::size_t pos_ = 0;
};

// Error messages quote the text, but never a whole megabyte of it.
std::string quoted(std::string_view s) {
    constexpr std::size_t limit = 40;
    if (count_code_points(s) <= limit) return "'" + std::string(s) + "'";
    return "'" + std::string(first_code_points(s, limit)) + "...'";
}

}  // namespace

// Reads from left to right, and each step that fails throws with its own reason. The fields then
// become one instant, by the offset given or by the process's own zone, and that instant is
// written in `tz`: 23:30Z prints as 08:30 of the next day where the zone is nine hours ahead.
std::string format_timestamp(std::string_view iso_timestamp, std::string_view tz) {
    // Builds the error and leaves the throw to the caller.
    auto fail = [&](const char* why) {
        return OrderError("not an ISO 8601 date and time: " + quoted(iso_timestamp) + " (" + why + ")");
    };
    TimestampReader r(iso_timestamp);
    int year, month, day, hour = 0, minute = 0, second = 0;
    // year, month and day have no starting value; they are read only after all three calls to
    // number have succeeded.
    if (!r.number(4, year) || !r.accept('-') || !r.number(2, month) || !r.accept('-') || !r.number(2, day))
        throw fail("expected a date YYYY-MM-DD");
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                             date::day{static_cast<unsigned>(day)}};
    // ok() refuses a thirteenth month or 30 February. The library accepts year 0, so that is
    // tested here.
    if (year < 1 || !ymd.ok()) throw fail("no such date");

    bool has_offset = false;
    int offset_seconds = 0;
    // A date alone stands for midnight and, having no offset, is taken in the process's zone.
    if (!r.at_end()) {
        if (!r.accept('T') && !r.accept(' ')) throw fail("expected T or a space after the date");
        if (!r.number(2, hour)) throw fail("expected the hour");
        // Minutes and seconds may be left out, and an offset may follow the hour directly.
        if (r.accept(':')) {
            if (!r.number(2, minute)) throw fail("expected the minutes");
            if (r.accept(':')) {
                if (!r.number(2, second)) throw fail("expected the seconds");
                if (r.accept('.')) {
                    if (!r.is_digit()) throw fail("expected digits after the decimal point");
                    // The fraction is checked for form and dropped, since the output stops at
                    // minutes.
                    r.skip_digits();
                }
            }
        }
        // Hour 24 and a leap second of 60 are refused.
        if (hour > 23 || minute > 59 || second > 59) throw fail("time of day out of range");
        if (r.accept('Z')) {
            has_offset = true;
        } else if (r.peek() == '+' || r.peek() == '-') {
            int sign = r.peek() == '-' ? -1 : 1;
            r.accept(r.peek());
            int oh, om;
            if (!r.number(2, oh) || !r.accept(':') || !r.number(2, om)) throw fail("expected an offset such as +09:00");
            if (oh > 23 || om > 59) throw fail("offset out of range");
            has_offset = true;
            // The sign covers hours and minutes alike: -05:30 gives -(18000 + 1800) = -19800.
            offset_seconds = sign * (oh * 3600 + om * 60);
        }
        if (!r.at_end()) throw fail("unexpected text after the time");
    }

    using namespace std::chrono;
    sys_seconds instant;
    if (has_offset) {
        // Local time is ahead of UTC by the offset, so it is subtracted: 10:20 at +09:00 becomes
        // 01:20 UTC.
        instant = date::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset_seconds);
    } else {
        // The computer's own zone as the C library knows it, so that TZ counts.
        std::tm t{};
        // std::tm counts years from 1900 and months from 0.
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // A negative value lets mktime find out whether daylight saving time applies; 0 would
        // state that it does not and could shift summer times by an hour.
        t.tm_isdst = -1;
        std::time_t when = std::mktime(&t);
        instant = sys_seconds(seconds(when));
    }

    // An unknown zone name makes the library throw std::runtime_error and not OrderError, so
    // handlers for a bad Order do not catch it.
    const date::time_zone* zone = date::locate_zone(std::string(tz));
    // Seconds are cut off and not rounded: 10:20:59 prints as 10:20. Flooring goes towards the
    // past for times before the epoch too.
    auto local = date::floor<minutes>(zone->to_local(instant));
    auto local_day = date::floor<date::days>(local);
    date::year_month_day out_date{local_day};
    // The floored day is at or before `local`, so the difference lies from 00:00 to 23:59.
    date::hh_mm_ss<minutes> out_time{local - local_day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(out_date.year()),
                  static_cast<unsigned>(out_date.month()), static_cast<unsigned>(out_date.day()),
                  static_cast<int>(out_time.hours().count()), static_cast<int>(out_time.minutes().count()));
    return buf;
}

}  // namespace tallyslip
