// check_relay_message: a relay message through the live dialog's reading.

#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.hpp"
#include "gui/live/relay_messages.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip::fuzz {
namespace {

void expect_plain_ascii(const std::string& text, bool line_breaks, const std::string& what) {
    for (char c : text) {
        // The range runs from the space to "~" (0x7E). Bytes from 0x80 fail it whether char is
        // signed, and they are negative, or unsigned, and they are above the limit.
        if ((c >= 0x20 && c < 0x7F) || (line_breaks && c == '\n')) continue;
        // The cast makes the report show 0xE9 as 233, not as -23 where char is signed.
        throw FuzzFinding(what + " holds the byte " + std::to_string(static_cast<unsigned char>(c)));
    }
}

// What the log shows of a value must read back as that value.
void check_logged_data(const Value& data) {
    const std::string logged = gui::ascii_json_text(data);
    expect_plain_ascii(logged, true, "the logged data line");
    Value again;
    try {
        again = parse_json(logged);
    } catch (const std::exception& e) {
        throw FuzzFinding(std::string("the logged data line does not read back: ") + e.what());
    }
    // Both values are compared through to_json, so the escapes and line breaks of the logged form
    // do not count as a difference.
    if (to_json(again) != to_json(data)) throw FuzzFinding("the logged data line reads back as another value");
}

// The auth-request that a user id of this text would give: one line of
// ASCII holding exactly the type and the id.
void check_auth_request(const std::string& user_id) {
    const std::string request = gui::auth_request_text(user_id);
    expect_plain_ascii(request, false, "the auth-request text");
    Value parsed;
    try {
        parsed = parse_json(request);
    } catch (const std::exception& e) {
        throw FuzzFinding(std::string("the auth-request text is not JSON: ") + e.what());
    }
    // Members are looked up only in an object. Otherwise both pointers stay null, and the test
    // below stops at !type before it reaches as_object().
    const Value* type = parsed.is_object() ? parsed.find("type") : nullptr;
    const Value* data = parsed.is_object() ? parsed.find("data") : nullptr;
    // The count of two rules out extra members, and the id is compared after parsing, so quotes or
    // control characters in it must survive escaping.
    if (!type || !data || parsed.as_object().members.size() != 2 || !type->is_text() ||
        type->as_text() != "auth-request" || !data->is_text() || data->as_text() != user_id)
        throw FuzzFinding("the auth-request text does not carry the user id as given");
}

}  // namespace

void check_relay_message(std::span<const std::uint8_t> bytes) {
    const std::string_view message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Three outcomes are kept apart: an exception is a refusal, an empty optional is a message the
    // filter passes over, and a value is chat data.
    std::optional<Value> data;
    try {
        data = gui::chat_data(message);
    } catch (const JsonParseError& e) {
        // The test looks at the first character of the reason, which is the terminator when the
        // text is empty.
        if (!*e.what()) throw FuzzFinding("a message that is not JSON is refused without a reason");
        return;
    } catch (const Utf8Error& e) {
        if (!*e.what()) throw FuzzFinding("a message that is not UTF-8 is refused without a reason");
        return;
    } catch (const gui::RelayMessageError& e) {
        if (!*e.what()) throw FuzzFinding("a message that is not an object is refused without a reason");
        return;
    }
    if (!data) return;
    if (data->is_null()) throw FuzzFinding("a chat message with null data passes the filter");
    check_logged_data(*data);

    const std::string* order = nullptr;
    try {
        // The address of the string is kept, not a copy, so data must stay alive and unchanged
        // until the last use of order below.
        order = &gui::chat_order_text(*data);
    } catch (const gui::RelayMessageError&) {
        // Together with the test after the try, this requires both directions: text data must give
        // an order text, and other data must be refused.
        if (data->is_text()) throw FuzzFinding("text data is refused");
        return;
    }
    if (!data->is_text()) throw FuzzFinding("data that is not text gives an order text");
    // The order text serves as a user id here, which gives the request builder arbitrary text to
    // escape.
    check_auth_request(*order);
    check_order_file({reinterpret_cast<const std::uint8_t*>(order->data()), order->size()});
}

}  // namespace tallyslip::fuzz
