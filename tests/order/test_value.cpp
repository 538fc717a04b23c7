// The JSON value type: exact whole numbers, doubles and their text, objects,
// the UTF-8 check, parse errors with their position, and nesting limits.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/test_env.hpp"
#include "tallyslip/order/value.hpp"

namespace tallyslip {
namespace {

// Holds nothing but the environment guard, which is set up and released around each test.
class ValueTest : public ::testing::Test {
protected:
    testing::IsolatedEnv env;
};

// Whole numbers are checked on both sides of the signed and unsigned 64-bit limits and far beyond,
// because the kind, the text and fits_int64() must stay consistent wherever the size of the number
// changes.
TEST_F(ValueTest, WholeNumbersKeepEveryDigit) {
    struct Case {
        const char* json;
        const char* text;
        // The expected fits_int64(): true from -9223372036854775808 to 9223372036854775807, ends
        // included, so one step past either end is false.
        bool fits;
    };
    const Case cases[] = {
        {"0", "0", true},
        {"-0", "0", true},
        {"42", "42", true},
        {"-42", "-42", true},
        {"9223372036854775807", "9223372036854775807", true},
        {"-9223372036854775808", "-9223372036854775808", true},
        {"9223372036854775808", "9223372036854775808", false},
        {"18446744073709551615", "18446744073709551615", false},
        {"18446744073709551616", "18446744073709551616", false},
        {"-9223372036854775809", "-9223372036854775809", false},
        {"1234567890123456789012345", "1234567890123456789012345", false},
        {"-1234567890123456789012345", "-1234567890123456789012345", false},
        {"123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Value v = parse_json(c.json);
        EXPECT_TRUE(v.is_whole());
        EXPECT_FALSE(v.is_float());
        EXPECT_EQ(v.type(), Value::Type::WholeNumber);
        // The text is the number's canonical form, not a copy of the input: "-0" comes back as
        // "0".
        EXPECT_EQ(v.whole_text(), c.text);
        EXPECT_EQ(v.fits_int64(), c.fits);
    }
    EXPECT_EQ(parse_json("[1234567890123456789012345]").as_array().at(0).whole_text(), "1234567890123456789012345");
    // A whole number may also be read as a double, at the price of rounding. EXPECT_DOUBLE_EQ
    // tolerates a few units in the last place.
    EXPECT_DOUBLE_EQ(parse_json("1234567890123456789012345").as_double(), 1.234567890123456789012345e24);
}

TEST_F(ValueTest, PointOrExponentMakesADouble) {
    struct Case {
        const char* json;
        double value;
    };
    // Notation decides the type, not the value: 1E3 and 4500.0 are whole in value but become
    // doubles, however many digits they have.
    const Case cases[] = {{"1.10", 1.1},  {"1E3", 1000.0}, {"1e3", 1000.0},    {"4500.0", 4500.0},
                          {"-0.5", -0.5}, {"1e16", 1e16},  {"2.5E-3", 0.0025}, {"10000000000000000000000.0", 1e22}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Value v = parse_json(c.json);
        EXPECT_TRUE(v.is_float());
        EXPECT_FALSE(v.is_whole());
        // Exact comparison is right here, since the parsed text and the C++ literal should both
        // round to the same nearest double.
        EXPECT_EQ(v.as_double(), c.value);
    }
}

TEST_F(ValueTest, FormatDoubleIsShortestRoundTripWithExponentRule) {
    struct Case {
        double value;
        const char* text;
    };
    // Fixed notation serves from 0.0001 up to just below 1e16, exponents outside that:
    // 9999999999999998.0 stays fixed, 1e16 becomes 1e+16 and 0.00001 becomes 1e-05. Fixed values
    // keep a ".0" when whole, so that the text still reads as a double, and exponents have a sign
    // and at least two digits.
    const Case cases[] = {
        {1.1, "1.1"},
        {1000.0, "1000.0"},
        {4500.0, "4500.0"},
        {4500.5, "4500.5"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.2345e17, "1.2345e+17"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {5e-324, "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {-1e16, "-1e+16"},
        {123.456, "123.456"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // Comparing text also covers what == on doubles cannot: 0.0 equals -0.0, and NaN does not
    // equal itself.
    for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST_F(ValueTest, ObjectsKeepKeyOrderAndTheLastOfARepeatedKey) {
    Value v = parse_json(R"({"b": 1, "a": 2, "b": 3, "c": {"x": 1, "x": [2]}})");
    const auto& m = v.as_object().members;
    // A repeated key keeps the place of its first appearance and takes the value of its last: "b"
    // stays at index 0 but holds 3. The nested object follows the same rule for "x".
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].first, "b");
    EXPECT_EQ(m[0].second.whole_text(), "3");
    EXPECT_EQ(m[1].first, "a");
    EXPECT_EQ(m[2].first, "c");
    EXPECT_EQ(to_json(*v.find("c")), R"({"x":[2]})");
    EXPECT_EQ(v.find("B"), nullptr);  // keys are case-sensitive
    EXPECT_EQ(v.find("missing"), nullptr);
    // Looking up a key in something that is not an object gives a null pointer, not an exception.
    EXPECT_EQ(parse_json("[1]").find("a"), nullptr);

    // Large objects take another path to the same rule.
    std::string big = "{";
    // Forty keys, k0 to k39, each followed by a comma, and then k7 once more with text as its
    // value. The result must have 40 members, not 41, with k7 still at index 7.
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    big += "\"k7\": \"last\"}";
    Value b = parse_json(big);
    EXPECT_EQ(b.as_object().size(), 40u);
    EXPECT_EQ(b.as_object().members[7].first, "k7");
    EXPECT_EQ(b.find("k7")->as_text(), "last");
    EXPECT_EQ(b.find("k39")->whole_text(), "39");
}

TEST_F(ValueTest, ToJsonIsCompactAndEscapes) {
    Value v = parse_json(R"([null, true, false, 1.0, -7, "a\"b\\c\n\u0001가", {"k": []}, 12345678901234567890123])");
    EXPECT_EQ(to_json(v), "[null,true,false,1.0,-7,\"a\\\"b\\\\c\\n\\u0001가\",{\"k\":[]},12345678901234567890123]");
}

TEST_F(ValueTest, EmptyLikeValues) {
    // Zero counts as empty in each notation, negative zero included.
    for (const char* empty : {"null", "false", "0", "-0", "0.0", "-0.0", "\"\"", "[]", "{}"})
        EXPECT_TRUE(parse_json(empty).is_empty_like()) << empty;
    // A container counts as full as soon as it holds something, even a zero or a null, and a
    // single space is already text.
    for (const char* full : {"true", "1", "0.5", "\" \"", "[0]", "{\"a\":null}", "100000000000000000000000"})
        EXPECT_FALSE(parse_json(full).is_empty_like()) << full;
}

TEST_F(ValueTest, Utf8CheckFindsTheFirstBadByte) {
    // These include the byte-order mark, which is valid UTF-8 and left for the parser to refuse,
    // and U+10FFFF, the highest code point.
    for (const char* good : {"", "plain", "가나다", "\xF0\x9F\x98\x80 smile", "\xEF\xBB\xBF", "\xF4\x8F\xBF\xBF"})
        EXPECT_NO_THROW(check_utf8(good)) << good;
    struct Case {
        std::string bytes;
        std::size_t offset;
    };
    // Where the offset points depends on the fault. A byte that cannot start a character is
    // reported itself; a wrong byte after a good start is reported where it stands, as with the
    // '!' at 5; a character cut off by the end of the text is reported at its start, as with 3 in
    // "ok \xEA\xB0".
    const Case cases[] = {
        {"\xFF", 0},              // never in UTF-8
        {"ab\x80", 2},            // continuation without a start
        {"\xC0\xAF", 0},          // overlong two-byte form
        {"\xE0\x80\xAF", 1},      // overlong three-byte form
        {"\xED\xA0\x80", 1},      // surrogate
        {"\xF4\x90\x80\x80", 1},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},  // above U+10FFFF
        {"ok \xEA\xB0", 3},       // cut off at the end
        {"\xEA\x41\x80", 1},      // ASCII inside a character
        {"\xEA\xB0\x80\xEA\xB0!", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        try {
            check_utf8(c.bytes);
            // ADD_FAILURE records the failure without returning, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const Utf8Error& e) {
            EXPECT_EQ(e.offset(), c.offset);
            EXPECT_NE(std::string(e.what()).find("invalid UTF-8 at byte offset " + std::to_string(c.offset)),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST_F(ValueTest, ParseErrorsSayWhere) {
    struct Case {
        std::string text;
        // Lines and columns count from 1, bytes from 0. Columns count characters: each Hangul
        // syllable takes three bytes but one column, so the bracket after "tru" is at column 11
        // and byte 14.
        std::size_t line, column, byte;
        const char* says;
    };
    // Input that ends too soon is placed one past the last byte: "[1, 2" has five bytes and fails
    // at byte 5. The multi-line case has its third line starting at byte 13, so byte 21 is column
    // 9.
    const Case cases[] = {
        {"", 1, 1, 0, "unexpected end of input"},
        {"[1, 2", 1, 6, 5, "unexpected end of input"},
        {"[\n  {\"a\": 1,\n   \"b\": ]", 3, 9, 21, "unexpected ']'"},
        {"[1,]", 1, 4, 3, "unexpected ']'"},
        {"{\"a\": 1,}", 1, 9, 8, "unexpected '}'"},
        {"[\"가나\", tru]", 1, 11, 14, "invalid literal"},  // the bracket that ends the word
        {"NaN", 1, 1, 0, "invalid literal"},
        {"[1] [2]", 1, 5, 4, "expected end of input"},
        {"'a'", 1, 1, 0, "invalid literal"},
        {"// c\n[]", 1, 1, 0, "invalid literal"},
        {"\xEF\xBB\xBF[]", 1, 1, 0, "byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parse_json(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonParseError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.column(), c.column) << e.what();
            EXPECT_EQ(e.byte(), c.byte) << e.what();
            EXPECT_NE(e.description().find(c.says), std::string::npos) << e.what();
            // The whole message is rebuilt from the expected position and description(), so what()
            // and the accessors cannot drift apart.
            std::string prefix = "invalid JSON at line " + std::to_string(c.line) + ", column " +
                                 std::to_string(c.column) + " (byte " + std::to_string(c.byte) + "): ";
            EXPECT_EQ(std::string(e.what()), prefix + e.description());
        }
    }
}

TEST_F(ValueTest, NonStandardJsonIsRefused) {
    // Doubled backslashes leave an escape for the parser to judge, here a lone surrogate and the
    // unknown \x. The single \t is resolved by C++, so the parser sees a raw tab inside a string.
    // The 1e400 cases are well formed but beyond the range of a double.
    for (const char* text : {"01", "1.", ".5", "+1", "1e", "0x10", "Infinity", "[\"\\ud800\"]", "[\"\\x41\"]",
                             "[\"tab\there\"]", "{a: 1}", "[1e400]", "[-1e400]"})
        EXPECT_THROW(parse_json(text), JsonParseError) << text;
}

TEST_F(ValueTest, NestingIsLimited) {
    // Repeats the opener and then the closer, with nothing between. For objects the innermost key
    // has no value, so that text is not valid JSON; the cases below still expect the depth error,
    // which comes first.
    auto nested = [](std::size_t depth, const char* open, const char* close) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += open;
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    // A depth of exactly MAX_JSON_DEPTH is still accepted, and to_json can print it back.
    Value deepest = parse_json(nested(MAX_JSON_DEPTH, "[", "]"));
    EXPECT_EQ(to_json(deepest), nested(MAX_JSON_DEPTH, "[", "]"));

    for (std::size_t depth : {MAX_JSON_DEPTH + 1, std::size_t{100000}}) {
        SCOPED_TRACE(depth);
        for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
            std::string text = nested(depth, open, close);
            try {
                parse_json(text);
                ADD_FAILURE() << "accepted";
            } catch (const JsonParseError& e) {
                EXPECT_EQ(e.description(), "arrays and objects nested deeper than 512 levels");
                // The error points at the first opener past the limit, so its offset is the length
                // of those before it: 512 for "[" and 512 * 5 = 2560 for the five bytes of {"a":.
                EXPECT_EQ(e.byte(), MAX_JSON_DEPTH * std::string(open).size());
                EXPECT_EQ(e.line(), 1u);
            }
        }
    }
    // Brackets inside strings do not count.
    EXPECT_EQ(parse_json("[\"" + std::string(100000, '[') + "\"]").as_array().at(0).as_text().size(), 100000u);
}

TEST_F(ValueTest, ValuesBuiltDeeperThanTheLimitAreFreedAndPrintedSafely) {
    Value v;
    // Each round moves the tree so far into a new array and makes that array the new v, adding one
    // level. The parser's limit does not apply to values built this way.
    for (int i = 0; i < 300000; ++i) {
        Array a;
        a.push_back(std::move(v));
        v = Value(std::move(a));
    }
    // The printer has a depth limit of its own and reports it as std::length_error; there is no
    // input position to give, so it is not a parse error.
    EXPECT_THROW(to_json(v), std::length_error);
    Value copy = parse_json("[[1,{\"a\":[2]}],3]");
    Value moved = std::move(copy);
    EXPECT_EQ(to_json(moved), "[[1,{\"a\":[2]}],3]");
    // Leaving the scope frees 300,000 levels without recursing.
}

TEST_F(ValueTest, LongStringsAndManyElements) {
    std::string big(8u << 20, 'x');
    Value v = parse_json("[\"" + big + "\"]");
    EXPECT_EQ(v.as_array().at(0).as_text().size(), big.size());

    std::string many = "[";
    // Each object ends with a comma, so the closing null avoids a trailing one. It also makes the
    // count 200,001 and leaves the last object at index 199,999.
    for (int i = 0; i < 200000; ++i) many += "{\"i\":" + std::to_string(i) + "},";
    many += "null]";
    Value m = parse_json(many);
    ASSERT_EQ(m.as_array().size(), 200001u);
    EXPECT_EQ(m.as_array()[199999].find("i")->whole_text(), "199999");
}

TEST_F(ValueTest, WholeNumberFromText) {
    EXPECT_EQ(Value::whole_number("-98765432109876543210").whole_text(), "-98765432109876543210");
    EXPECT_EQ(Value::whole_number("17").int64(), 17);
    // The factory takes the JSON spelling of a whole number and nothing looser: no leading zeros,
    // point or exponent. A bad argument is std::invalid_argument, not a JsonParseError.
    for (const char* bad : {"", "-", "01", "1.0", "1e3", "x", "--1"})
        EXPECT_THROW(Value::whole_number(bad), std::invalid_argument) << bad;
}

TEST_F(ValueTest, WrongAccessorIsALogicError) {
    Value v = parse_json("\"text\"");
    // Accessors do not convert between kinds. Reading a whole number with as_double(), shown
    // earlier, is allowed, but whole_text() on a double throws.
    EXPECT_THROW(v.as_array(), std::logic_error);
    EXPECT_THROW(v.as_double(), std::logic_error);
    EXPECT_THROW(parse_json("1.5").whole_text(), std::logic_error);
    // The descriptions do not tell whole numbers from doubles: both are "a number". EXPECT_STREQ
    // compares the characters, not the pointers.
    EXPECT_STREQ(describe_type(parse_json("null")), "null");
    EXPECT_STREQ(describe_type(parse_json("true")), "a boolean");
    EXPECT_STREQ(describe_type(parse_json("1")), "a number");
    EXPECT_STREQ(describe_type(parse_json("1.5")), "a number");
    EXPECT_STREQ(describe_type(v), "text");
    EXPECT_STREQ(describe_type(parse_json("[]")), "an array");
    EXPECT_STREQ(describe_type(parse_json("{}")), "an object");
}

}  // namespace
}  // namespace tallyslip
