#pragma once

// The texts the desktop program exchanges with the order relay, and the way
// it writes a relay value into the log: JSON with every character outside
// printable ASCII escaped, so a log line stays plain ASCII whatever the shop
// typed.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip::gui {

// A relay message that is JSON but not what the relay protocol sends.
class RelayMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The `data` of a "chat" message, as the live dialog reads a message from
// the relay; absent for any other message, and for a chat message whose
// data is missing or null. Throws JsonParseError or Utf8Error for a message
// that is not JSON, RelayMessageError for JSON that is not an object.
std::optional<Value> chat_data(std::string_view message);

// The order text that a chat message's data carries: the data is JSON text
// holding the order. Throws RelayMessageError for any other kind of value.
const std::string& chat_order_text(const Value& data);

// The one message the program sends on a connection:
// {"type": "auth-request", "data": "<user id>"} with ": " and ", " between
// the parts and no line breaks.
std::string auth_request_text(std::string_view user_id);

// A JSON string literal: quotes and backslashes escaped, \b \f \n \r \t by
// name, every other character outside " " to "~" as \uXXXX (lower-case hex;
// characters beyond U+FFFF as a UTF-16 surrogate pair). `text` is UTF-8.
std::string ascii_json_string(std::string_view text);

// `value` as JSON text: scalars on their own, objects and arrays one member
// per line indented by 4 spaces per level (",\n" between members, ": "
// after keys, "{}" and "[]" when empty), strings as ascii_json_string.
std::string ascii_json_text(const Value& value);

}  // namespace tallyslip::gui
