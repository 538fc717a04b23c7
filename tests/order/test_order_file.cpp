// Order export files: reading, decoding, parse errors with their position,
// one bad order failing alone, and hostile files.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "order/order_test_util.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/main.hpp"

namespace tallyslip {
namespace {

using testing::orders_data;
using testing::thrown_message;

// GoogleTest builds a new fixture object for each test, so env and dir are made afresh each time
// and torn down in reverse order, dir before env.
class OrderFileTest : public ::testing::Test {
protected:
    testing::IsolatedEnv env;
    testing::TempDir dir{"orders"};

    // The ofstream is a temporary, so it flushes and closes at the end of its own statement,
    // before the path is returned, and the caller can load the file at once. Writing again under
    // the same name replaces the old content, which the table test on "doc.vendora" relies on.
    std::string write(const std::string& name, const std::string& bytes) {
        auto path = dir.path() / name;
        // Binary mode and the length kept by std::string carry the bytes through unchanged,
        // embedded NUL bytes included.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
};

TEST_F(OrderFileTest, LoadsTheExampleExport) {
    Value orders = load_order_file(orders_data("example.vendora"));
    ASSERT_TRUE(orders.is_array());
    // ASSERT leaves the test on failure, so the element access below cannot run on an empty array.
    ASSERT_EQ(orders.as_array().size(), 1u);
    const Value& order = orders.as_array()[0];
    // The id has 25 digits, more than a 64-bit integer holds, so it is compared as text; the total
    // of 22500 is small enough for int64().
    EXPECT_EQ(order.find("orderId")->whole_text(), "1234567890123456789012345");
    EXPECT_EQ(order.find("customer")->find("name")->as_text(), "Kim");
    EXPECT_EQ(order.find("total")->int64(), 22500);
    EXPECT_EQ(order.find("items")->as_array().size(), 2u);
}

TEST_F(OrderFileTest, EmptyArrayIsNoOrders) {
    Value orders = load_order_file(orders_data("empty.vendora"));
    ASSERT_TRUE(orders.is_array());
    EXPECT_TRUE(orders.as_array().empty());
}

TEST_F(OrderFileTest, AnyNameAndAnyShapeLoads) {
    // The callers decide what to do with a document that is not an array.
    EXPECT_EQ(load_order_file(write("orders.json", "  {\"a\": [1, 2.5]}\n")).find("a")->as_array().size(), 2u);
    EXPECT_TRUE(load_order_file(write("no-extension", "\r\n\t[ ]\n")).is_array());
    EXPECT_EQ(load_order_file(write("text.vendora", "\"Kim\"")).as_text(), "Kim");
}

TEST_F(OrderFileTest, ASecondOrderWithoutItemsFailsAlone) {
    // Order times are printed in local time, so the zone is fixed here to keep the expected text
    // independent of the machine.
    testing::set_local_zone("Asia/Seoul");
    // Loading does not check the shape of the orders: both entries arrive, and the missing key
    // surfaces when the second one is decoded or turned into blocks. That is what lets the first
    // order succeed next to it.
    Value orders = load_order_file(orders_data("second-lacks-items.vendora"));
    ASSERT_EQ(orders.as_array().size(), 2u);
    EXPECT_EQ(decode_order(orders.as_array()[0]),
              " 성 함 : 이서연\n"
              " 연락처 : 010-****-5432\n"
              " 확정일시 : 미확정\n"
              "  예약메모 : \n"
              "  등록일시 : 2024-05-01 09:15(문의)\n"
              "  주문내역 :\n"
              "    아메리카노 4500원 x 1 = 4500원\n"
              "  결제내역 :\n"
              "    \n"
              "  총액 : 4500원");
    EXPECT_THROW_MSG(decode_order(orders.as_array()[1]), OrderError, "missing key 'items'");
    EXPECT_EQ(order_to_blocks(orders.as_array()[0], 1).size(), 6u);
    EXPECT_THROW_MSG(order_to_blocks(orders.as_array()[1], 2), OrderError, "missing key 'items'");
}

TEST_F(OrderFileTest, FileSystemErrors) {
    std::string missing = (dir.path() / "missing.vendora").string();
    // The try block is written out because the caught error's code and text are both examined.
    // FAIL() returns from the test, so reaching it means the call threw nothing.
    try {
        load_order_file(missing);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // Comparing with std::errc goes through an error condition, so the check does not depend
        // on which error category the loader used.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    try {
        // On Linux a directory can be opened for reading and the error comes at the read, so a
        // loader that checked the opening alone would miss this case.
        load_order_file(dir.str());
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
}

TEST_F(OrderFileTest, ByteOrderMarkIsInvalidJson) {
    try {
        load_order_file(orders_data("bom.vendora"));
        FAIL() << "no error";
    } catch (const JsonParseError& e) {
        // The mark is well-formed UTF-8, so it passes the encoding check and is refused by the
        // parser, hence JsonParseError and not Utf8Error.
        EXPECT_EQ(e.byte(), 0u);
        EXPECT_EQ(
            std::string(e.what()),
            "invalid JSON at line 1, column 1 (byte 0): unexpected byte-order mark (U+FEFF) before the JSON value");
    }
}

TEST_F(OrderFileTest, InvalidUtf8IsADecodingError) {
    try {
        load_order_file(orders_data("invalid-utf8.vendora"));
        FAIL() << "no error";
    } catch (const Utf8Error& e) {
        EXPECT_EQ(e.offset(), 27u);
        EXPECT_EQ(std::string(e.what()), "invalid UTF-8 at byte offset 27: byte that cannot start a character, 0xFF");
    }
    // Checked before parsing: bad bytes inside otherwise broken JSON are still reported as such.
    EXPECT_THROW(load_order_file(write("both.vendora", "[\"\xC3\x28\", ")), Utf8Error);
}

TEST_F(OrderFileTest, TruncatedJsonSaysWhere) {
    try {
        load_order_file(orders_data("truncated.vendora"));
        FAIL() << "no error";
    } catch (const JsonParseError& e) {
        EXPECT_EQ(e.line(), 4u);
        EXPECT_EQ(e.column(), 1u);
        EXPECT_EQ(e.byte(), 33u);
        EXPECT_EQ(std::string(e.what()),
                  "invalid JSON at line 4, column 1 (byte 33): syntax error while parsing value - unexpected end of "
                  "input; expected '[', '{', or a literal");
    }
}

TEST_F(OrderFileTest, EveryCutOfTheExampleFailsCleanly) {
    std::ifstream in(orders_data("example.vendora"), std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Without the trailing line feed, every proper prefix is an incomplete document.
    while (!whole.empty() && (whole.back() == '\n' || whole.back() == ' ')) whole.pop_back();
    // Cuts are made by byte, from the empty string up to the text without its last byte. They go
    // to parse_json directly, so no file is written for each one.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        std::string cut = whole.substr(0, n);
        EXPECT_THROW(parse_json(cut), JsonParseError) << n;
    }
    // The control case: the uncut text parses, so the failures above come from the cutting.
    EXPECT_NO_THROW(parse_json(whole));
}

// One JSON value and only white space after it: anything else after the
// array, a NUL byte included, is an error at its place.
TEST_F(OrderFileTest, OneDocumentAndOnlyWhiteSpaceAfterIt) {
    // Inputs holding a NUL are built with an explicit length, since a plain literal would end at
    // the NUL: "[]", the NUL and "garbage" make 2 + 1 + 7 = 10 bytes.
    const struct {
        const char* name;
        std::string bytes;
        std::string error;  // empty: loads
    } cases[] = {
        {"white space after", "[] \n\t\r\n", ""},
        {"NUL and garbage after", std::string("[]\0garbage", 10),
         "invalid JSON at line 1, column 3 (byte 2): unexpected NUL byte; the text must be one JSON value with only "
         "white space after it"},
        {"a lone NUL after", std::string("[]\n\0", 4),
         "invalid JSON at line 2, column 1 (byte 3): unexpected NUL byte; the text must be one JSON value with only "
         "white space after it"},
        {"a second document", "[] []",
         "invalid JSON at line 1, column 4 (byte 3): syntax error while parsing value - unexpected '['; expected end "
         "of input"},
        {"text after", "[]x",
         "invalid JSON at line 1, column 3 (byte 2): syntax error while parsing value - invalid "
         "literal; last read: '[]x'; expected end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write("doc.vendora", c.bytes);
        if (c.error.empty()) {
            EXPECT_NO_THROW(load_order_file(path));
        } else {
            EXPECT_THROW_MSG(load_order_file(path), JsonParseError, c.error);
        }
    }
}

TEST_F(OrderFileTest, HostileFiles) {
    // 100,000 nested arrays: a clear error, no stack overflow.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The first 512 brackets, bytes 0 to 511, are within the limit; the next one, at byte 512 and
    // column 513, is refused.
    std::string path = write("deep.vendora", deep);
    EXPECT_THROW_MSG(load_order_file(path), JsonParseError,
                     "invalid JSON at line 1, column 513 (byte 512): arrays and objects nested deeper than 512 levels");
    // The same, unclosed.
    EXPECT_THROW(load_order_file(write("deep-open.vendora", std::string(100000, '['))), JsonParseError);

    // A 50 MB customer name loads and prints.
    std::string name(50u << 20, 'N');
    // The first raw string ends with the quote that opens the name and the second begins with the
    // quote that closes it, so the name lands inside a JSON string.
    std::string big = R"([{"customer": {"name": ")" + name +
                      R"(", "phone": "01012345678"}, "createdAt": "2024-05-01T00:00:00Z", "status": "created",
                        "items": [], "total": 0}])";
    Value orders = load_order_file(write("big.vendora", big));
    // The order was created at 00:00 UTC and the text below says 09:00, so the expectation holds
    // for a local zone nine hours ahead of UTC.
    std::string text = decode_order(orders.as_array().at(0));
    const std::string expected =
        " 성 함 : " + name +
        "\n 연락처 : 010-****-5678\n 확정일시 : 미확정\n  예약메모 : \n"
        "  등록일시 : 2024-05-01 09:00(문의)\n  주문내역 :\n    \n  결제내역 :\n    \n  총액 : 0원";
    EXPECT_TRUE(text == expected);  // not EXPECT_EQ: a failure would print 100 MB

    // A 50 MB string that never ends: the message quotes only its end.
    std::string open_string =
        thrown_message<JsonParseError>([&] { load_order_file(write("open-string.vendora", "[\"" + name)); });
    // The input is a bracket, a quote and the name, so it ends at byte size + 2, which is column
    // size + 3. Quoting just the last 40 characters keeps the message short however long the
    // string is.
    EXPECT_EQ(open_string, "invalid JSON at line 1, column " + std::to_string(name.size() + 3) + " (byte " +
                               std::to_string(name.size() + 2) +
                               "): syntax error while parsing value - invalid string: missing closing quote; "
                               "last read: '..." +
                               std::string(40, 'N') + "'");

    // Nothing but NUL bytes, and random-looking binary.
    EXPECT_THROW(load_order_file(write("nul.vendora", std::string(64, '\0'))), JsonParseError);
    std::string noise;
    // The mask keeps each byte below 0x80, so the noise is valid UTF-8 and has to fail in the
    // parser. It begins with 13, a carriage return, then 7932 & 0x7F = 124, a '|', which cannot
    // start a JSON value.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) & 0x7F);
    EXPECT_THROW(load_order_file(write("noise.vendora", noise)), JsonParseError);

    // Numbers beyond every double and whole numbers far beyond 64 bits.
    EXPECT_THROW(load_order_file(write("huge-number.vendora", "[1e999]")), JsonParseError);
    // 300 nines are still within the range of a double, about 1.8e308, but far beyond its
    // precision, so a detour through a double would lose digits.
    std::string digits(300, '9');
    EXPECT_EQ(load_order_file(write("long-number.vendora", "[" + digits + "]")).as_array().at(0).whole_text(), digits);
    // Past the range of a double, whole numbers still keep every digit, in
    // arrays, objects and beside text that looks like numbers; a malformed
    // long number stays an error at its true position.
    std::string longer = "1" + std::string(399, '7');
    // The 400-digit number appears with a minus sign, as an object's value, inside a string and as
    // the last element. The escaped quote in the string is followed by more digits, so code that
    // took it for the end of the string would mistake them for a number.
    Value doc =
        load_order_file(write("longer-number.vendora", "[-" + longer + ", {\"orderId\": " + longer + ", \"note\": \"" +
                                                           longer + " \\\" 12\"}, 1.5, " + longer + "]"));
    EXPECT_EQ(doc.as_array().at(0).whole_text(), "-" + longer);
    EXPECT_EQ(doc.as_array().at(1).as_object().find("orderId")->whole_text(), longer);
    EXPECT_EQ(doc.as_array().at(1).as_object().find("note")->as_text(), longer + " \" 12");
    EXPECT_EQ(doc.as_array().at(2).as_double(), 1.5);
    EXPECT_EQ(doc.as_array().at(3).whole_text(), longer);
    std::string leading_zero =
        thrown_message<JsonParseError>([&] { load_order_file(write("leading-zero.vendora", "[0" + longer + "]")); });
    // The bracket is byte 0, the zero byte 1 and the 400 digits bytes 2 to 401. The zero is a
    // complete number by itself, so the digits form an unexpected second one, reported at its last
    // byte.
    EXPECT_NE(leading_zero.find("(byte 401): syntax error while parsing array - unexpected number literal"),
              std::string::npos)
        << leading_zero;
    EXPECT_THROW(load_order_file(write("long-then-junk.vendora", "[" + longer + "x]")), JsonParseError);
}

}  // namespace
}  // namespace tallyslip
