// The arithmetic of balances: whole amounts exact at any length, floating
// amounts as doubles.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tallyslip/order/balance.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip {
namespace {

// Each row is tried as a + b, b + a and a - b, so addition must not depend on operand order.
// Operands and results stay decimal text, so a row may be longer than built-in integers allow:
// 9223372036854775807 + 1 must give 9223372036854775808, one past the signed 64-bit maximum.
TEST(WholeNumber, SumsAndDifferences) {
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
        const char* difference;
    };
    // The short rows pin carries (999 + 1 = 1000), borrows (1000 - 1 = 999) and results that
    // change sign (1 - 1000 = -999, -7 - -8 = 1).
    const Case cases[] = {
        {"0", "0", "0", "0"},
        {"1", "2", "3", "-1"},
        {"2", "1", "3", "1"},
        {"-7", "-8", "-15", "1"},
        {"-7", "7", "0", "-14"},
        {"7", "-7", "0", "14"},
        {"999", "1", "1000", "998"},
        {"1000", "1", "1001", "999"},
        {"1", "1000", "1001", "-999"},
        {"-1000", "1", "-999", "-1001"},
        {"9223372036854775807", "1", "9223372036854775808", "9223372036854775806"},
        {"-9223372036854775808", "-1", "-9223372036854775809", "-9223372036854775807"},
        {"99999999999999999999", "99999999999999999999", "199999999999999999998", "0"},
        {"100000000000000000000000", "-1", "99999999999999999999999", "100000000000000000000001"},
        {"123456789012345678901234567890", "987654321098765432109876543210", "1111111110111111111011111111100",
         "-864197532086419753208641975320"},
    };
    for (const Case& c : cases) {
        const WholeNumber a = WholeNumber::from_text(c.a), b = WholeNumber::from_text(c.b);
        EXPECT_EQ((a + b).text(), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ((a - b).text(), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ((b + a).text(), c.sum) << c.b << " + " << c.a;
    }
}

TEST(WholeNumber, ZeroHasNoSign) {
    EXPECT_EQ(WholeNumber{}.text(), "0");
    EXPECT_EQ(WholeNumber::from_text("-0").text(), "0");
    EXPECT_FALSE(WholeNumber::from_text("-0").negative());
    EXPECT_EQ((-WholeNumber{}).text(), "0");
    // Compares values, not text: a zero reached by subtraction must equal a default-constructed
    // one, which a leftover sign would break.
    EXPECT_EQ(WholeNumber::from_text("5") - WholeNumber::from_text("5"), WholeNumber{});
    EXPECT_EQ((-WholeNumber::from_text("-12")).text(), "12");
}

TEST(WholeNumber, RefusesWhatIsNotAWholeNumber) {
    // "-0" parses, but "-01" does not: the only sign is a minus, leading zeros are refused, and
    // blanks are not trimmed.
    for (const char* text : {"", "-", "01", "-01", "1.5", "1e3", "+1", " 1", "1 ", "--1", "x"}) {
        EXPECT_THROW(WholeNumber::from_text(text), std::invalid_argument) << '"' << text << '"';
    }
}

TEST(Amount, StaysExactWhileWholeAndFloatsFromTheFirstFloatingTerm) {
    // Parsed from JSON text because no integer literal holds this many digits.
    const Amount big = Amount::of(parse_json("100000000000000000000001"));
    const Amount one = Amount::of(Value(1));
    EXPECT_TRUE(big.whole());
    EXPECT_EQ((big - one).text(), "100000000000000000000000");
    EXPECT_EQ((big + one).text(), "100000000000000000000002");

    const Amount half = Amount::of(Value(0.5));
    EXPECT_FALSE(half.whole());
    EXPECT_FALSE((one + half).whole());
    EXPECT_EQ((one + half).text(), "1.5");
    EXPECT_EQ((Amount::of(Value(10000)) - Amount::of(Value(2500.5))).text(), "7499.5");
    // Equal amounts still leave "0.0", not "0": one floating operand makes the result floating,
    // and its text shows that.
    EXPECT_EQ((Amount::of(Value(10000.0)) - Amount::of(Value(10000))).text(), "0.0");
    // Once floating, a whole term beyond a double's precision is rounded.
    EXPECT_EQ((Amount::of(Value(0.0)) + big).text(), "1.0000000000000001e+23");
    // A default Amount is a whole zero, so it can start a running sum.
    EXPECT_DOUBLE_EQ((Amount{} - Amount::of(Value(7))).as_double(), -7.0);
    EXPECT_EQ(Amount{}.text(), "0");
}

TEST(Amount, OnlyNumbersAreAmounts) {
    // Nothing is converted: true does not count as 1, nor the text "5" as 5.
    for (const Value& v : std::vector<Value>{Value(), Value(true), Value("5"), Value(Array{})}) {
        EXPECT_THROW(Amount::of(v), std::invalid_argument);
    }
}

}  // namespace
}  // namespace tallyslip
