/*
 * Reads the relay's messages and writes JSON in plain ASCII. Incoming text passes through
 * chat_data, which picks out the data of a chat message, and then chat_order_text, which insists
 * that it is text. In the other direction ascii_json_string does the quoting for the sign-in
 * message as well as for the keys and strings that write_value lays out recursively. No state is
 * kept between calls.
 */
#include "gui/live/relay_messages.hpp"

#include <cstdint>
#include <cstdio>

namespace tallyslip::gui {
namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit));
    out += buf;
}

// The code point starting at text[i]; advances i past it. The text comes
// from the JSON reader or the sign-in, so it is well-formed UTF-8; a stray
// byte is taken as the code point of the same value rather than dropped.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // The lead byte tells how many bytes follow. A sequence cut off by the end of the text is
    // caught before those bytes are read, and its lead is returned alone.
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
        ++i;
        return lead;
    }
    // The mask drops the length bits of the lead: for "€" (E2 82 AC) it is 0x0F, leaving 2, and
    // the two following bytes add six bits each to give 0x20AC.
    std::uint32_t cp = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void write_value(std::string& out, const Value& value, int depth) {
    // Members are indented one level deeper than their container, while the closing bracket
    // returns to the container's own level: at depth 1 that is 8 spaces and 4.
    const auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 4, ' ');
    };
    switch (value.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Boolean: out += value.as_bool() ? "true" : "false"; return;
    case Value::Type::WholeNumber: out += value.whole_text(); return;
    case Value::Type::Float: out += format_double(value.as_double()); return;
    case Value::Type::Text: out += ascii_json_string(value.as_text()); return;
    case Value::Type::Array: {
        const Array& items = value.as_array();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k) out += ',';
            newline(depth + 1);
            write_value(out, items[k], depth + 1);
        }
        newline(depth);
        out += ']';
        return;
    }
    case Value::Type::Object: {
        const Object& object = value.as_object();
        if (object.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        for (std::size_t k = 0; k < object.members.size(); ++k) {
            if (k) out += ',';
            newline(depth + 1);
            out += ascii_json_string(object.members[k].first);
            out += ": ";
            write_value(out, object.members[k].second, depth + 1);
        }
        newline(depth);
        out += '}';
        return;
    }
    }
}

}  // namespace

std::string ascii_json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The loop header does not advance i, since a code point can span several bytes; each branch
    // must do it or the loop would not end.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
        case '\b':
            out += "\\b";
            ++i;
            continue;
        case '\f':
            out += "\\f";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        default: break;
        }
        std::uint32_t cp = next_code_point(text, i);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string ascii_json_text(const Value& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

std::optional<Value> chat_data(std::string_view message) {
    Value parsed = parse_json(message);
    if (!parsed.is_object()) {
        throw RelayMessageError(std::string("the relay's message is ") + describe_type(parsed) + ", not a JSON object");
    }
    const Value* type = parsed.find("type");
    const Value* data = parsed.find("data");
    if (!type || !type->is_text() || type->as_text() != "chat" || !data || data->is_null()) return std::nullopt;
    // Returned as a copy, because `data` points into `parsed`, which ends with this call.
    return *data;
}

// The result refers to text held by `data`, so the caller must keep that value alive while using
// it. The order inside is not parsed here.
const std::string& chat_order_text(const Value& data) {
    if (!data.is_text()) {
        throw RelayMessageError(std::string("the data of a chat message must be JSON text, not ") +
                                describe_type(data));
    }
    return data.as_text();
}

std::string auth_request_text(std::string_view user_id) {
    return "{\"type\": \"auth-request\", \"data\": " + ascii_json_string(user_id) + "}";
}

}  // namespace tallyslip::gui
