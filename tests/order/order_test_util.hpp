#pragma once

// Orders for the receipt-text tests: the example export file and small
// edits of it ("/customer/phone" style paths, array elements by index).

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "tallyslip/main.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip::testing {

inline std::string orders_data(const std::string& name) {
    return std::string(TALLYSLIP_TEST_DATA_DIR) + "/orders/" + name;
}

// The first order of example.vendora: the order of the sixteen-line example.
inline Value example_order() { return load_order_file(orders_data("example.vendora")).as_array().at(0); }

inline Value json(std::string_view text) { return parse_json(text); }

namespace detail {
// The container holding the last step of `path` and that step.
inline Value& walk(Value& root, std::string_view path, std::string& last) {
    Value* at = &root;
    std::size_t start = 1;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string step(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            last = step;
            return *at;
        }
        if (at->is_array()) at = &at->as_array().at(std::stoul(step));
        else at = at->as_object().find(step);
        if (!at) throw std::invalid_argument("no such path in test order: " + std::string(path));
        start = slash + 1;
    }
}
}  // namespace detail

// A copy of `order` with the value at `path` set (added when missing).
inline Value with(Value order, std::string_view path, Value value) {
    std::string last;
    Value& parent = detail::walk(order, path, last);
    if (parent.is_array()) parent.as_array().at(std::stoul(last)) = std::move(value);
    else parent.as_object().set(last, std::move(value));
    return order;
}

// A copy of `order` without the key or element at `path`.
inline Value without(Value order, std::string_view path) {
    std::string last;
    Value& parent = detail::walk(order, path, last);
    if (parent.is_array()) {
        auto& a = parent.as_array();
        a.erase(a.begin() + static_cast<long>(std::stoul(last)));
    } else {
        auto& m = parent.as_object().members;
        std::erase_if(m, [&](const Member& x) { return x.first == last; });
    }
    return order;
}

// The process's own time zone, as the C library sees it.
inline void set_local_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

}  // namespace tallyslip::testing
