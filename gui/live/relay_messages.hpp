#pragma once

// The texts the desktop program exchanges with the order relay, and the way
// it writes a relay value into the log: JSON with every character outside
// printable ASCII escaped, so a log line stays plain ASCII whatever the shop
// typed.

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
