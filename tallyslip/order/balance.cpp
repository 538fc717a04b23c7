/*
 * Does decimal arithmetic on strings of digits, so that whole amounts are not bounded by a machine
 * integer, and turns to double once a floating amount joins in. Amount::of takes in a Value,
 * Amount's operators pass whole pairs on to WholeNumber, and WholeNumber's operators settle the
 * sign before the magnitude helpers add or subtract. Those helpers count on digits without leading
 * zeros, and equality counts on zero having no minus sign; from_text and the operators keep both
 * rules.
 */
#include "tallyslip/order/balance.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tallyslip {
namespace {

// Without leading zeros the longer string is the larger number, so 9 is below 10 although its text
// sorts after it.
int compare_magnitude(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string add_magnitude(const std::string& a, const std::string& b) {
    std::string out;
    int carry = 0;
    // Digits are read from the right and written in reverse, and a last carry keeps the loop going
    // past both numbers: 95 + 7 writes 2, 0, 1, which is turned round into 102.
    for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
        int d = carry;
        if (i < a.size()) d += a[a.size() - 1 - i] - '0';
        if (i < b.size()) d += b[b.size() - 1 - i] - '0';
        out += static_cast<char>('0' + d % 10);
        carry = d / 10;
    }
    return {out.rbegin(), out.rend()};
}

// a - b for a >= b.
std::string subtract_magnitude(const std::string& a, const std::string& b) {
    // 100 - 7 writes 3, 9, 0. Zeros at the back are the leading ones of the result and are
    // dropped, which leaves 93; one digit stays so that zero is still 0.
    std::string out;
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        out += static_cast<char>('0' + (d + 10) % 10);
    }
    while (out.size() > 1 && out.back() == '0') out.pop_back();
    return {out.rbegin(), out.rend()};
}

}  // namespace

WholeNumber WholeNumber::from_text(std::string_view text) {
    WholeNumber n;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '-') {
        n.negative_ = true;
        digits.remove_prefix(1);
    }
    const bool well_formed = !digits.empty() &&
                             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                             (digits.size() == 1 || digits.front() != '0');
    if (!well_formed) throw std::invalid_argument("not a whole number: '" + std::string(text) + "'");
    n.magnitude_ = std::string(digits);
    if (n.magnitude_ == "0") n.negative_ = false;
    return n;
}

std::string WholeNumber::text() const { return negative_ ? "-" + magnitude_ : magnitude_; }

WholeNumber operator+(const WholeNumber& a, const WholeNumber& b) {
    WholeNumber r;
    if (a.negative_ == b.negative_) {
        r.magnitude_ = add_magnitude(a.magnitude_, b.magnitude_);
        r.negative_ = a.negative_;
        return r;
    }
    const int c = compare_magnitude(a.magnitude_, b.magnitude_);
    if (c == 0) return WholeNumber{};
    r.magnitude_ =
        c > 0 ? subtract_magnitude(a.magnitude_, b.magnitude_) : subtract_magnitude(b.magnitude_, a.magnitude_);
    // The larger magnitude lends its sign: 5 + -8 gives 8 - 5 = 3 with the sign of -8, so -3.
    r.negative_ = c > 0 ? a.negative_ : b.negative_;
    return r;
}

WholeNumber operator-(const WholeNumber& a) {
    WholeNumber r = a;
    if (r.magnitude_ != "0") r.negative_ = !r.negative_;
    return r;
}

Amount Amount::of(const Value& number) {
    Amount a;
    if (number.is_whole()) {
        a.exact_ = WholeNumber::from_text(number.whole_text());
    } else if (number.is_number()) {
        a.whole_ = false;
        a.floating_ = number.as_double();
    } else {
        throw std::invalid_argument(std::string("an amount must be a number, not ") + describe_type(number));
    }
    return a;
}

// A whole amount past 2^53 may be rounded here, so two whole amounts are added without coming this
// way.
double Amount::as_double() const { return whole_ ? std::strtod(exact_.text().c_str(), nullptr) : floating_; }

std::string Amount::text() const { return whole_ ? exact_.text() : format_double(floating_); }

Amount operator+(const Amount& a, const Amount& b) {
    Amount r;
    if (a.whole_ && b.whole_) {
        r.exact_ = a.exact_ + b.exact_;
    } else {
        r.whole_ = false;
        r.floating_ = a.as_double() + b.as_double();
    }
    return r;
}

Amount operator-(const Amount& a, const Amount& b) {
    Amount r;
    if (a.whole_ && b.whole_) {
        r.exact_ = a.exact_ - b.exact_;
    } else {
        r.whole_ = false;
        r.floating_ = a.as_double() - b.as_double();
    }
    return r;
}

}  // namespace tallyslip
