#pragma once

// The pieces of the receipt text: code tables, the value-to-text rule and
// the texts of items, payments, memo, extra attributes and time stamps.
// decode_order (receipt_text.hpp) puts them together.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip {

class Logger;

// An Order that cannot become a receipt; the message names the missing key
// or the fault, e.g. "missing key 'items'" or "'phone' in customer must be
// text, not null".
class OrderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Obtains the logger tallyslip.order_decoder; called once by the core start-up.
void init_order_decoder_logger();
// The logger obtained above, or nullptr before start-up (warnings then go nowhere).
Logger* order_decoder_logger();

// Payment-method code -> the word printed on its payment line.
extern const std::map<std::string, std::string, std::less<>> ORDER_PAYMENT_METHODS;

// How any value taken from an Order is printed on a receipt:
// - text as it is;
// - whole numbers in plain decimal, exact at any size;
// - floating values by format_double (1000.0, 4500.5, 1e+16);
// - null as nothing: the service left the value out, and a blank on the
//   receipt says so more plainly than a programming word would;
// - true, false, arrays and objects as their compact JSON text (true,
//   ["a",1]), so that whatever the service sent is shown as it was sent.
// It never fails.
std::string value_to_text(const Value& value);

// "created" -> "문의", "confirmed" -> "확정", "completed" -> "완료",
// "cancelled" -> "취소"; anything else, null and other types included,
// -> "알수없음".
std::string decode_status(const Value& status);
std::string decode_status(std::string_view status);

// First three characters, "-****-", last four characters (code points).
std::string mask_phone_number(std::string_view phone_number);

// The item lines of an array of Order items, trimmed of white space at both ends.
std::string get_order_items_txt(const Value& order_items, std::string_view prefix = "");

// One line per Order payment, joined by line feeds, not trimmed.
std::string get_customer_payments(const Value& customer_order_payments, std::string_view prefix = "");

// The memo of the first log entry whose action is "memo"; empty when none.
std::string get_order_memo(const Value& order_logs);

// The extra-attributes text of an Order: the empty text when it has no
// attachments, nullopt (absent) when its last attachment carries nothing
// usable, else one line per attribute. An attribute text that is not JSON
// costs the band and writes one warning to tallyslip.order_decoder.
std::optional<std::string> get_additional_attributes(const Value& order, std::string_view prefix = "");

// An ISO 8601 date and time as "YYYY-MM-DD HH:MM" in the zone `tz`. A time
// without an offset is read as local time of the process's time zone (TZ).
// Throws OrderError for a text that does not parse.
std::string format_timestamp(std::string_view iso_timestamp, std::string_view tz = "Asia/Seoul");

// Length in characters (code points) of UTF-8 text.
std::size_t count_code_points(std::string_view text);

// `text` without Unicode white space (the White_Space property) at either end.
std::string trim_unicode_space(std::string_view text);

}  // namespace tallyslip
