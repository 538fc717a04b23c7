#pragma once

// The arithmetic of a receipt's balance: the total less what has been paid.
// Whole amounts stay exact however many digits they have; one floating
// amount makes the whole sum floating, as it would be in the shop's books.

#include <string>
#include <string_view>

#include "tallyslip/order/value.hpp"

namespace tallyslip {

// A whole number of any size: its sign and its decimal digits.
class WholeNumber {
public:
    WholeNumber() = default;  // zero
    // `text` is what Value::whole_text gives: an optional '-' and decimal
    // digits without leading zeros. Anything else: std::invalid_argument.
    static WholeNumber from_text(std::string_view text);

    std::string text() const;
    bool negative() const { return negative_; }

    friend WholeNumber operator+(const WholeNumber& a, const WholeNumber& b);
    friend WholeNumber operator-(const WholeNumber& a);
    friend WholeNumber operator-(const WholeNumber& a, const WholeNumber& b) { return a + -b; }
    friend bool operator==(const WholeNumber&, const WholeNumber&) = default;

private:
    bool negative_ = false;
    std::string magnitude_ = "0";  // decimal digits, no leading zeros
};

// A sum of amounts: exact while every term is whole, a double from the first
// floating term on.
class Amount {
public:
    Amount() = default;  // whole zero
    // The amount of a number Value (whole or floating); anything else:
    // std::invalid_argument.
    static Amount of(const Value& number);

    bool whole() const { return whole_; }
    double as_double() const;
    // A whole amount's digits, or a floating one as format_double writes it.
    std::string text() const;

    friend Amount operator+(const Amount& a, const Amount& b);
    friend Amount operator-(const Amount& a, const Amount& b);

private:
    bool whole_ = true;
    WholeNumber exact_;
    double floating_ = 0.0;
};

}  // namespace tallyslip
