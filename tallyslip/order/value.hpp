#pragma once

// A parsed JSON value as the receipt code reads it. Orders stay in this form
// for their whole life and are looked into only when a receipt is made.
//
// - Whole numbers (no point, no exponent) keep their exact value: those
//   beyond 64 bits keep their decimal digits, at any length. Numbers with a
//   point or an exponent are doubles (beyond the range of a double they are
//   refused as an overflow).
// - Objects keep their keys in document order and look them up by name.
//   A key given twice in one object keeps its first position and its last
//   value, as most JSON readers do, so a file prints here as elsewhere.
// - Nesting is limited to MAX_JSON_DEPTH levels when parsing; destruction
//   never recurses, and printing refuses values nested deeper than that.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallyslip {

// Real orders nest five levels deep; this leaves room for any honest
// document while keeping every walk over a value well within the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

class Object {
public:
    std::vector<Member> members;

    // The value of `key`, or nullptr when the object does not have it.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Replaces the value of an existing key in place, else appends.
    void set(std::string key, Value value);
    // Defined below Value: a pair holding Value needs Value complete (clang
    // insists, GCC lets it pass).
    std::size_t size() const;
    bool empty() const;
};

class Value {
public:
    // Scoped, so Type::Array never stands for the Array list type that it
    // shadows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Type { Null, Boolean, WholeNumber, Float, Text, Array, Object };
#pragma GCC diagnostic pop

    Value() noexcept : data_(nullptr) {}
    explicit Value(std::nullptr_t) noexcept : data_(nullptr) {}
    explicit Value(bool b) noexcept : data_(b) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) explicit Value(I n) {
        if constexpr (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) {
            data_ = static_cast<std::int64_t>(n);
        } else if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
            data_ = static_cast<std::int64_t>(n);
        } else {
            data_ = BigWhole{std::to_string(n)};
        }
    }
    explicit Value(double d) noexcept : data_(d) {}
    explicit Value(std::string s) noexcept : data_(std::move(s)) {}
    explicit Value(const char* s) : data_(std::string(s)) {}
    explicit Value(Array a) noexcept : data_(std::move(a)) {}
    explicit Value(Object o) noexcept : data_(std::move(o)) {}

    // A whole number of any size from its decimal text: an optional "-"
    // and digits without leading zeros. Throws std::invalid_argument otherwise.
    static Value whole_number(std::string_view digits);

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value();

    Type type() const;
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
    bool is_bool() const { return std::holds_alternative<bool>(data_); }
    bool is_whole() const {
        return std::holds_alternative<std::int64_t>(data_) || std::holds_alternative<BigWhole>(data_);
    }
    bool is_float() const { return std::holds_alternative<double>(data_); }
    bool is_number() const { return is_whole() || is_float(); }
    bool is_text() const { return std::holds_alternative<std::string>(data_); }
    bool is_array() const { return std::holds_alternative<Array>(data_); }
    bool is_object() const { return std::holds_alternative<Object>(data_); }

    // Accessors for a value known to be of that type; std::logic_error otherwise.
    bool as_bool() const;
    const std::string& as_text() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();
    // The double of a float; a whole number rounded to the nearest double.
    double as_double() const;
    // True when a whole number fits 64 bits; then int64() gives it.
    bool fits_int64() const { return std::holds_alternative<std::int64_t>(data_); }
    std::int64_t int64() const;
    // The decimal digits of a whole number, "-" first when negative.
    std::string whole_text() const;

    // The member `key` of an object; nullptr when missing or not an object.
    const Value* find(std::string_view key) const;

    // Empty in the everyday sense: null, false, 0, 0.0, "", [] or {}.
    bool is_empty_like() const;

private:
    struct BigWhole {
        std::string digits;  // beyond 64 bits; "-" first when negative
    };
    std::variant<std::nullptr_t, bool, std::int64_t, BigWhole, double, std::string, Array, Object> data_;

    void move_children_into(std::vector<Value>& out);
};

inline std::size_t Object::size() const { return members.size(); }
inline bool Object::empty() const { return members.empty(); }

// "null", "a boolean", "a number", "text", "an array" or "an object".
const char* describe_type(const Value& value);

// The value as compact JSON text (non-ASCII characters kept as they are).
// Numbers follow format_double / whole_text. Throws std::length_error for a
// value nested deeper than MAX_JSON_DEPTH.
std::string to_json(const Value& value);

// The shortest decimal text that reads back as the same double, with a point
// and at least one digit after it (1000.0, 0.1); exponent form when the
// decimal exponent is 16 or more or below -4 (1e+16, 1.5e+16, 1e-05).
// Infinities and NaN, which no parsed value holds but arithmetic can make,
// print as "inf", "-inf" and "nan".
std::string format_double(double d);

// The bytes are not valid UTF-8. `offset` is that of the first bad byte.
class Utf8Error : public std::runtime_error {
public:
    Utf8Error(std::size_t offset, const std::string& message) : std::runtime_error(message), offset_(offset) {}
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

// The text is not one valid JSON document. Line and column (in characters)
// count from 1, the byte offset from 0.
class JsonParseError : public std::runtime_error {
public:
    JsonParseError(std::size_t line, std::size_t column, std::size_t byte, std::string description);
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    std::size_t byte() const { return byte_; }
    // What went wrong, without the position.
    const std::string& description() const { return description_; }

private:
    std::size_t line_, column_, byte_;
    std::string description_;
};

// Throws Utf8Error unless `text` is well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF).
void check_utf8(std::string_view text);

// Parses exactly one JSON document (RFC 8259, nothing more: no comments, no
// byte-order mark, no NaN words). Throws JsonParseError.
Value parse_json(std::string_view text);

}  // namespace tallyslip
