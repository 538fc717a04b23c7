#pragma once

// Looking up keys of an Order with errors that say which key or which fault
// stopped the receipt. Used by the receipt-text code only.

#include <string>
#include <string_view>

#include "tallyslip/order/order_decoder.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip::order_access {

// "'name' in items[0]", or "'items'" at the top of the Order.
inline std::string key_label(std::string_view key, std::string_view where) {
    std::string s = "'" + std::string(key) + "'";
    if (!where.empty()) {
        s += " in ";
        s += where;
    }
    return s;
}

// "items[0]", "items[0].itemOptions[1]".
inline std::string element_path(std::string_view where, std::string_view key, std::size_t index) {
    std::string s(where);
    if (!s.empty()) s += '.';
    s += key;
    s += '[' + std::to_string(index) + ']';
    return s;
}

[[noreturn]] inline void wrong_kind(const Value& v, std::string_view label, const char* wanted) {
    throw OrderError(std::string(label) + " must be " + wanted + ", not " + describe_type(v));
}

inline const Object& object_of(const Value& v, std::string_view label) {
    if (!v.is_object()) wrong_kind(v, label, "an object");
    return v.as_object();
}

inline const Array& array_of(const Value& v, std::string_view label) {
    if (!v.is_array()) wrong_kind(v, label, "an array");
    return v.as_array();
}

inline const std::string& text_of(const Value& v, std::string_view label) {
    if (!v.is_text()) wrong_kind(v, label, "text");
    return v.as_text();
}

inline const Value& required(const Object& o, std::string_view key, std::string_view where = {}) {
    const Value* v = o.find(key);
    if (!v) {
        std::string msg = "missing key '" + std::string(key) + "'";
        if (!where.empty()) msg += " in " + std::string(where);
        throw OrderError(msg);
    }
    return *v;
}

}  // namespace tallyslip::order_access
