// The pieces of the receipt text: code tables, the value-to-text rule,
// phone masking, items, payments, memo, extra attributes and time stamps.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "order/order_test_util.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/order/order_decoder.hpp"

namespace tallyslip {
namespace {

using testing::json;
using testing::thrown_message;

// Feeds small JSON texts to the decoder functions and compares the exact text or error that comes
// back. Most tests here are tables: one row pairs an input with its result, and a loop runs the
// rows and prints the input when a check fails. GoogleTest builds a new fixture object for each
// test, so env is constructed before a test body starts and destroyed after it ends.
class OrderDecoderTest : public ::testing::Test {
protected:
    testing::IsolatedEnv env;
};

// The match is exact: a capital letter, the one-l spelling or a trailing space already gives the
// unknown word 알수없음. Null, numbers, arrays and objects give that word too instead of throwing, so
// a bad status never stops a receipt here.
TEST_F(OrderDecoderTest, StatusWords) {
    struct Case {
        const char* json;
        const char* word;
    };
    const Case cases[] = {
        {"\"created\"", "문의"},        {"\"confirmed\"", "확정"},
        {"\"completed\"", "완료"},      {"\"cancelled\"", "취소"},
        {"\"Confirmed\"", "알수없음"},  {"\"canceled\"", "알수없음"},
        {"\"confirmed \"", "알수없음"}, {"\"\"", "알수없음"},
        {"null", "알수없음"},           {"1", "알수없음"},
        {"[\"created\"]", "알수없음"},  {"{}", "알수없음"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_status(json(c.json)), c.word) << c.json;
        Value v = json(c.json);
        // decode_status is called in two forms, with a Value and with a string_view. Only rows
        // holding text can go through the second form, so null, 1, the array and the object skip
        // it.
        if (v.is_text()) {
            EXPECT_EQ(decode_status(std::string_view(v.as_text())), c.word) << c.json;
        }
    }
}

TEST_F(OrderDecoderTest, PaymentMethodTable) {
    // The comparator is part of a map's type, so std::less<> has to stay in step with the
    // declaration of ORDER_PAYMENT_METHODS for the comparison below to compile.
    const std::map<std::string, std::string, std::less<>> expected = {
        {"card", "카드"},     {"cash", "현금"},     {"prepaid", "선불권"}, {"point", "포인트"},
        {"ticket", "횟수권"}, {"discount", "할인"}, {"etc", "기타"},
    };
    // Comparing whole maps means that an added code, a removed code and a changed word each fail
    // here. A new payment method therefore needs a new entry in the expected table.
    EXPECT_EQ(ORDER_PAYMENT_METHODS, expected);
}

TEST_F(OrderDecoderTest, PhoneMasking) {
    struct Case {
        const char* phone;
        const char* masked;
    };
    // The result is the first three characters, a fixed middle, then the last four. Both ends are
    // taken from the full input, so they overlap when it is short: "12345" gives 123 and 2345, and
    // "12" gives 12 twice. Empty input leaves just the middle part.
    const Case cases[] = {
        {"01012345678", "010-****-5678"},
        {"010-1234-5678", "010-****-5678"},
        {"12345", "123-****-2345"},
        {"1234", "123-****-1234"},
        {"1234567", "123-****-4567"},
        {"12", "12-****-12"},
        {"1", "1-****-1"},
        {"", "-****-"},
        {"+82 10 1234 5678", "+82-****-5678"},
        {"공일공일이삼사오육칠팔", "공일공-****-오육칠팔"},  // characters, not bytes
        {"가나", "가나-****-가나"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_phone_number(c.phone), c.masked) << c.phone;
}

TEST_F(OrderDecoderTest, ValueToText) {
    struct Case {
        const char* json;
        const char* text;
    };
    // Integers keep all their digits, even 25 of them, which no 64-bit type could hold. A number
    // written with a point or an exponent is a float: 1.10 loses its trailing zero, 1E3 becomes
    // 1000.0, and 1e16 is already printed with an exponent. Null is empty only at the top level;
    // inside an array it stays null. Nested values are printed without spaces and with Korean text
    // unescaped.
    const Case cases[] = {
        {"\"Kim\"", "Kim"},
        {"\"two\\nlines\"", "two\nlines"},
        {"\" padded \"", " padded "},
        {"\"\"", ""},
        {"1.10", "1.1"},
        {"1E3", "1000.0"},
        {"4500.0", "4500.0"},
        {"4500.5", "4500.5"},
        {"1e16", "1e+16"},
        {"1.5e16", "1.5e+16"},
        {"1e-05", "1e-05"},
        {"0.00001", "1e-05"},
        {"0.1", "0.1"},
        {"0.0", "0.0"},
        {"22500", "22500"},
        {"0", "0"},
        {"-42", "-42"},
        {"-0", "0"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"-1234567890123456789012345", "-1234567890123456789012345"},
        {"12345678901234567890", "12345678901234567890"},
        // Not text and not a number: null prints as nothing, the rest as JSON.
        {"null", ""},
        {"true", "true"},
        {"false", "false"},
        {"[]", "[]"},
        {"[1, \"a\", null, 2.0]", "[1,\"a\",null,2.0]"},
        {"{\"k\": \"값\"}", "{\"k\":\"값\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_text(json(c.json)), c.text) << c.json;
}

TEST_F(OrderDecoderTest, ItemText) {
    struct Case {
        const char* items;
        const char* prefix;
        const char* text;
    };
    // The limit of 15 counts characters of the name alone, spaces included, so "Option sixteen!!"
    // with 16 is split. A moved quantity part starts with the prefix and one space for an item, or
    // the prefix and two spaces for an option. The finished text is trimmed as a whole, which is
    // why the first line shows no prefix. In the last row the blank name and empty price vanish
    // that way, leaving 원 at the front.
    const Case cases[] = {
        {"[]", "  ", ""},
        // 15 Korean characters (45 bytes) stay on one line, 16 move the quantity part.
        {R"([{"name": "가나다라마바사아자차카타파하가", "price": 1000, "quantity": 2, "subtotal": 2000}])", "  ",
         "가나다라마바사아자차카타파하가 1000원 x 2 = 2000원"},
        {R"([{"name": "가나다라마바사아자차카타파하가나", "price": 1000, "quantity": 2, "subtotal": 2000}])", "  ",
         "가나다라마바사아자차카타파하가나 1000원\n   >> x 2 = 2000원"},
        {R"([{"name": "커피", "price": 3000, "quantity": 1, "subtotal": 3500, "itemOptions": [
              {"name": "샷추가샷추가샷추가샷추가샷추가", "price": 500, "quantity": 1, "subtotal": 500},
              {"name": "샷추가샷추가샷추가샷추가샷추가샷", "price": 500, "quantity": 1, "subtotal": 500}]}])",
         "  ",
         "커피 3000원 x 1 = 3500원\n"
         "    -- 샷추가샷추가샷추가샷추가샷추가 500원 x 1 = 500원\n"
         "    -- 샷추가샷추가샷추가샷추가샷추가샷 500원\n"
         "    >> x 1 = 500원"},
        // No prefix: later lines start at the margin, option lines after two spaces.
        {R"([{"name": "A", "price": 1, "quantity": 1, "subtotal": 1},
             {"name": "B", "price": 2, "quantity": 3, "subtotal": 6, "itemOptions": [
              {"name": "Option sixteen!!", "price": 0, "quantity": 1, "subtotal": 0}]}])",
         "", "A 1원 x 1 = 1원\nB 2원 x 3 = 6원\n  -- Option sixteen!! 0원\n  >> x 1 = 0원"},
        // Values are printed by the value-to-text rule, unguarded.
        {R"([{"name": "Tea", "price": 4500.0, "quantity": 1.5, "subtotal": null, "itemOptions": []}])", "  ",
         "Tea 4500.0원 x 1.5 = 원"},
        {R"([{"name": "Tea", "price": "4,500", "quantity": true, "subtotal": [1]}])", "  ",
         "Tea 4,500원 x true = [1]원"},
        // Every Unicode white-space character is trimmed at both ends, and only there.
        {R"([{"name": "\u3000\t\u00a0 Tea", "price": 1, "quantity": 1, "subtotal": 1}])", "  ", "Tea 1원 x 1 = 1원"},
        {R"([{"name": "Tea", "price": 1, "quantity": 1, "subtotal": "1\u2003"}])", "", "Tea 1원 x 1 = 1\u2003원"},
        {R"([{"name": "  ", "price": "", "quantity": "", "subtotal": ""}])", "", "원 x  = 원"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_order_items_txt(json(c.items), c.prefix), c.text) << c.items;
    // A single short item is one line, and its leading space is trimmed, so this checks that the
    // prefix may be left out but does not show what its default is.
    EXPECT_EQ(get_order_items_txt(json(R"([{"name":"x","price":1,"quantity":1,"subtotal":1}])")), "x 1원 x 1 = 1원");
}

TEST_F(OrderDecoderTest, ItemFaults) {
    struct Case {
        const char* items;
        const char* error;
    };
    // One fault anywhere rejects the whole list: a good items[0] gives no partial text when an
    // option of items[1] is bad. The message carries the zero-based path to the faulty element.
    // The name must be text, while price, quantity and subtotal need only be present. itemOptions
    // may be absent, but if the key exists it must hold an array, so null is an error.
    const Case cases[] = {
        {"null", "'items' must be an array, not null"},
        {"{}", "'items' must be an array, not an object"},
        {"[1]", "items[0] must be an object, not a number"},
        {R"([{"price": 1, "quantity": 1, "subtotal": 1}])", "missing key 'name' in items[0]"},
        {R"([{"name": null, "price": 1, "quantity": 1, "subtotal": 1}])", "'name' in items[0] must be text, not null"},
        {R"([{"name": 7, "price": 1, "quantity": 1, "subtotal": 1}])", "'name' in items[0] must be text, not a number"},
        {R"([{"name": "a", "quantity": 1, "subtotal": 1}])", "missing key 'price' in items[0]"},
        {R"([{"name": "a", "price": 1, "subtotal": 1}])", "missing key 'quantity' in items[0]"},
        {R"([{"name": "a", "price": 1, "quantity": 1}])", "missing key 'subtotal' in items[0]"},
        {R"([{"name": "a", "price": 1, "quantity": 1, "subtotal": 1, "itemOptions": null}])",
         "'itemOptions' in items[0] must be an array, not null"},
        {R"([{"name": "a", "price": 1, "quantity": 1, "subtotal": 1},
             {"name": "b", "price": 1, "quantity": 1, "subtotal": 1, "itemOptions": [
               {"name": "o", "price": 1, "quantity": 1, "subtotal": 1}, "x"]}])",
         "items[1].itemOptions[1] must be an object, not text"},
        {R"([{"name": "a", "price": 1, "quantity": 1, "subtotal": 1, "itemOptions": [{"price": 1}]}])",
         "missing key 'name' in items[0].itemOptions[0]"},
        {R"([{"name": "a", "price": 1, "quantity": 1, "subtotal": 1, "itemOptions": [{"name": "o", "price": 1, "quantity": 1}]}])",
         "missing key 'subtotal' in items[0].itemOptions[0]"},
        // The name's length is measured first, then the values in line order.
        {R"([{"quantity": 1}])", "missing key 'name' in items[0]"},
        {R"([{"name": "a"}])", "missing key 'price' in items[0]"},
    };
    for (const auto& c : cases)
        EXPECT_THROW_MSG(get_order_items_txt(json(c.items), "  "), OrderError, c.error) << c.items;
}

TEST_F(OrderDecoderTest, PaymentText) {
    struct Case {
        const char* payments;
        const char* prefix;
        const char* text;
    };
    // A line is prefix, method, " : ", memo, a space, amount and 원. A missing or null memo is
    // empty but keeps its space, hence the two spaces in "카드 :  20000원". A code that is not in
    // ORDER_PAYMENT_METHODS is printed as it came, and the lookup is case-sensitive, so "Card"
    // stays "Card". Unlike the item text, the result is not trimmed: the first line keeps its
    // prefix.
    const Case cases[] = {
        {"[]", "  ", ""},
        {R"([{"paymentMethod": "card", "amount": 20000}, {"paymentMethod": "point", "memo": "app", "amount": 1000}])",
         "  ", "  카드 :  20000원\n  포인트 : app 1000원"},
        {R"([{"paymentMethod": "cash", "memo": null, "amount": 5000}])", "  ", "  현금 :  5000원"},
        {R"([{"paymentMethod": "voucher", "memo": "gift", "amount": 100.5}])", "", "voucher : gift 100.5원"},
        {R"([{"paymentMethod": "Card", "amount": 1}])", "", "Card :  1원"},
        {R"([{"paymentMethod": "prepaid", "amount": 1}, {"paymentMethod": "ticket", "amount": 2},
             {"paymentMethod": "discount", "amount": -3}, {"paymentMethod": "etc", "amount": 4}])",
         "", "선불권 :  1원\n횟수권 :  2원\n할인 :  -3원\n기타 :  4원"},
        // Not guarded: the method and a memo of another type print by the value-to-text rule.
        {R"([{"paymentMethod": null, "memo": 12, "amount": 1}])", "", " : 12 1원"},
        {R"([{"paymentMethod": 3, "amount": "1,000"}])", "", "3 :  1,000원"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_customer_payments(json(c.payments), c.prefix), c.text) << c.payments;
    // Since payment text keeps its leading spaces, this result also shows that the default prefix
    // is empty.
    EXPECT_EQ(get_customer_payments(json(R"([{"paymentMethod": "card", "amount": 1}])")), "카드 :  1원");

    // paymentMethod and amount are required keys, memo is not. The last row has a valid first
    // payment, yet the call still throws and names the second one as index 1.
    const std::pair<const char*, const char*> faults[] = {
        {"null", "'customerOrderPayments' must be an array, not null"},
        {"[[]]", "customerOrderPayments[0] must be an object, not an array"},
        {R"([{"amount": 1}])", "missing key 'paymentMethod' in customerOrderPayments[0]"},
        {R"([{"paymentMethod": "card", "amount": 1}, {"paymentMethod": "card"}])",
         "missing key 'amount' in customerOrderPayments[1]"},
    };
    for (const auto& [payments, error] : faults)
        EXPECT_THROW_MSG(get_customer_payments(json(payments), "  "), OrderError, error) << payments;
}

TEST_F(OrderDecoderTest, OrderMemo) {
    struct Case {
        const char* logs;
        const char* memo;
    };
    // The log is scanned from the front and the first entry whose action is exactly "memo" decides
    // the result. Earlier entries need an action key, but its value may be null or a number, which
    // simply does not match. A null memo and a log without a memo entry both give empty text, so a
    // caller cannot tell them apart.
    const Case cases[] = {
        {"[]", ""},
        {R"([{"action": "created"}, {"action": "confirmed"}])", ""},
        {R"([{"action": "memo", "memo": "first"}, {"action": "memo", "memo": "second"}])", "first"},
        {R"([{"action": null}, {"action": "Memo", "memo": "x"}, {"action": "memo", "memo": "창가 자리"}])",
         "창가 자리"},
        {R"([{"action": 5}, {"action": "memo", "memo": "line\nbreak"}])", "line\nbreak"},
        {R"([{"action": "memo", "memo": null}])", ""},
        {R"([{"action": "memo", "memo": 42}])", "42"},
        // Entries after the first memo entry are never read.
        {R"([{"action": "memo", "memo": "m"}, {}, 7, null])", "m"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_order_memo(json(c.logs)), c.memo) << c.logs;

    // Entries in front of the memo entry are still checked: the first object lacks an action, so
    // the call throws although a usable memo follows. The memo key is demanded only of the
    // matching entry, which is why {"action": "created"} passes and index 1 is reported.
    const std::pair<const char*, const char*> faults[] = {
        {"null", "'orderLogs' must be an array, not null"},
        {R"("memo")", "'orderLogs' must be an array, not text"},
        {R"([{"memo": "m"}, {"action": "memo", "memo": "x"}])", "missing key 'action' in orderLogs[0]"},
        {R"([{"action": "created"}, {"action": "memo"}])", "missing key 'memo' in orderLogs[1]"},
        {R"([null, {"action": "memo", "memo": "x"}])", "orderLogs[0] must be an object, not null"},
    };
    for (const auto& [logs, error] : faults) EXPECT_THROW_MSG(get_order_memo(json(logs)), OrderError, error) << logs;
}

TEST_F(OrderDecoderTest, TrimAndCount) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("가나다"), 3u);
    // These four bytes are the UTF-8 form of one code point, so counting bytes would give 4 here
    // and 9 for the three Korean letters above.
    EXPECT_EQ(count_code_points("\xF0\x9F\x98\x80"), 1u);
    struct Case {
        const char* in;
        const char* out;
    };
    // White space outside ASCII takes two or three bytes in UTF-8, so trimming has to remove whole
    // characters from either end. The last row ends in a byte that starts a three-byte sequence
    // with nothing after it; it must be neither dropped nor taken for part of a space.
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"\u3000가\u3000", "가"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u0085x\u2009", "x"},
        {"a b", "a b"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
        {"x\xEA", "x\xEA"},                  // a stray byte at the end is kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- extra attributes

TEST_F(OrderDecoderTest, ExtraAttributes) {
    struct Case {
        const char* order;
        // Empty text and nullopt are different answers. Empty text means that the order has no
        // attachments, by a missing key or an empty list. nullopt means that the last attachment
        // is there but yields no attributes.
        std::optional<std::string> text;
    };
    // additionalAttributes is JSON stored as text inside JSON, hence the doubled escapes and the
    // second parse. An empty last attachment (null, {}, [], false, 0 or "") gives nullopt, and so
    // does inner text that parses to an empty array, object or string. Keys other than label and
    // value are ignored: the Weight row drops its unit and prints 1.50 as 1.5. Nothing is trimmed,
    // so the trailing space after "lines" survives.
    const Case cases[] = {
        {"{}", ""},
        {R"({"orderAttachments": []})", ""},
        {R"({"orderAttachments": [null]})", std::nullopt},
        {R"({"orderAttachments": [{}]})", std::nullopt},
        {R"({"orderAttachments": [[]]})", std::nullopt},
        {R"({"orderAttachments": [false]})", std::nullopt},
        {R"({"orderAttachments": [0]})", std::nullopt},
        {R"({"orderAttachments": [0.0]})", std::nullopt},
        {R"({"orderAttachments": [""]})", std::nullopt},
        {R"({"orderAttachments": [{"additionalAttributes": null}]})", std::nullopt},
        {R"({"orderAttachments": [{"additionalAttributes": "[]"}]})", std::nullopt},
        {R"({"orderAttachments": [{"additionalAttributes": " { } "}]})", std::nullopt},
        {R"({"orderAttachments": [{"additionalAttributes": "\"\""}]})", std::nullopt},
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": \"Table\", \"value\": 7}, {\"label\": \"알레르기\", \"value\": \"땅콩\"}]"}]})",
         "  Table : 7\n  알레르기 : 땅콩"},
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": \"Weight\", \"value\": 1.50, \"unit\": \"kg\"}]"}]})",
         "  Weight : 1.5"},
        // Only the last attachment is read.
        {R"({"orderAttachments": ["junk", {"additionalAttributes": 5}, {"additionalAttributes": "[{\"label\": \"a\", \"value\": \"b\"}]"}]})",
         "  a : b"},
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": \"a\", \"value\": \"b\"}]"}, null]})",
         std::nullopt},
        // Not guarded: label and value of any type.
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": null, \"value\": [1]}]"}]})", "   : [1]"},
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": \"L\", \"value\": \"two\\nlines \"}]"}]})",
         "  L : two\nlines "},
    };
    for (const auto& c : cases) EXPECT_EQ(get_additional_attributes(json(c.order), "  "), c.text) << c.order;
    // Without a prefix argument the line starts at the margin, and a numeric label is printed like
    // a numeric value.
    EXPECT_EQ(get_additional_attributes(
                  json(R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": 1, \"value\": 2}]"}]})")),
              "1 : 2");
}

TEST_F(OrderDecoderTest, ExtraAttributeFaults) {
    struct Case {
        const char* order;
        const char* error;
    };
    // These rows sit close to the nullopt rows of the previous test: an attachment [] gives
    // nullopt but [1] throws, and inner text "{}" gives nullopt but a filled object throws. Inner
    // false, null and numbers throw as well, although a bare false or null attachment does not.
    // Messages use the real index of the last attachment, so [null, [1]] reports
    // orderAttachments[1], and a bad attribute is named by its own index first.
    const Case cases[] = {
        {"[]", "the order must be an object, not an array"},
        {R"({"orderAttachments": null})", "'orderAttachments' must be an array, not null"},
        {R"({"orderAttachments": {"additionalAttributes": "[]"}})",
         "'orderAttachments' must be an array, not an object"},
        {R"({"orderAttachments": ["x"]})", "orderAttachments[0] must be an object, not text"},
        {R"({"orderAttachments": [null, [1]]})", "orderAttachments[1] must be an object, not an array"},
        {R"({"orderAttachments": [{"other": 1}]})", "missing key 'additionalAttributes' in orderAttachments[0]"},
        {R"({"orderAttachments": [{"additionalAttributes": []}]})",
         "'additionalAttributes' in orderAttachments[0] must be text, not an array"},
        {R"({"orderAttachments": [{"additionalAttributes": 0}]})",
         "'additionalAttributes' in orderAttachments[0] must be text, not a number"},
        {R"({"orderAttachments": [{"additionalAttributes": "{\"label\": \"a\", \"value\": 1}"}]})",
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not an object"},
        {R"({"orderAttachments": [{"additionalAttributes": "5"}]})",
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not a number"},
        {R"({"orderAttachments": [{"additionalAttributes": "true"}]})",
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not a boolean"},
        {R"({"orderAttachments": [{"additionalAttributes": "false"}]})",
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not a boolean"},
        {R"({"orderAttachments": [{"additionalAttributes": "null"}]})",
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not null"},
        {R"({"orderAttachments": [{"additionalAttributes": "\"ab\""}]})",
         "'additionalAttributes' in orderAttachments[0] must hold an array of attributes, not text"},
        {R"({"orderAttachments": [{"additionalAttributes": "[5]"}]})",
         "additionalAttributes[0] in orderAttachments[0] must be an object, not a number"},
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": \"a\", \"value\": 1}, {\"value\": 1}]"}]})",
         "missing key 'label' in additionalAttributes[1] in orderAttachments[0]"},
        {R"({"orderAttachments": [{"additionalAttributes": "[{\"label\": \"a\"}]"}]})",
         "missing key 'value' in additionalAttributes[0] in orderAttachments[0]"},
    };
    for (const auto& c : cases)
        EXPECT_THROW_MSG(get_additional_attributes(json(c.order), "  "), OrderError, c.error) << c.order;
}

// Keeps log records in memory so that a test can count and compare them. The mutex covers only the
// append in emit; the test reads and clears records without it, so it relies on emit having
// finished before the decoder call returns.
struct RecordingHandler : LogHandler {
    std::mutex mutex;
    std::vector<LogRecord> records;
    void emit(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        // The record arrives by reference, so a copy is stored that stays valid after the call.
        records.push_back(record);
    }
};

// The steps build on each other: no logger, then a logger at Warning, then the same logger at
// Error. The first assertion needs order_decoder_logger() to be null on entry, so a test that runs
// earlier in the same process must not leave the logger set up.
TEST_F(OrderDecoderTest, UnparsableAttributeTextWarnsOnceAndGivesNoBand) {
    // Before start-up there is no logger: nothing is written, nothing fails.
    ASSERT_EQ(order_decoder_logger(), nullptr);
    EXPECT_EQ(get_additional_attributes(json(R"({"orderAttachments": [{"additionalAttributes": "[{"}]})")),
              std::nullopt);

    init_order_decoder_logger();
    Logger* logger = order_decoder_logger();
    // ASSERT ends the test here, because the lines below dereference the pointer.
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), "tallyslip.order_decoder");
    auto handler = std::make_shared<RecordingHandler>();
    logger->add_handler(handler);
    // The level must be lowered before the loop: at the default level the warnings would be
    // dropped and the record count would be 0.
    logger->set_level(LogLevel::Warning);

    const std::pair<const char*, const char*> cases[] = {
        {"",
         "Failed to parse additionalAttributes: invalid JSON at line 1, column 1 (byte 0): syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"[{\"label\": \"a\",\n \"value\": }]",
         "Failed to parse additionalAttributes: invalid JSON at line 2, column 11 (byte 26): syntax error while "
         "parsing value - unexpected '}'; expected '[', '{', or a literal"},
        {"label=a",
         "Failed to parse additionalAttributes: invalid JSON at line 1, column 1 (byte 0): syntax error "
         "while parsing value - invalid literal; last read: 'l'"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // Starting from an empty list makes the count of one below apply to this text alone.
        handler->records.clear();
        // The order is assembled from Value objects so that the raw text, with its quotes and line
        // break, goes in unchanged instead of being escaped into an outer JSON text.
        Object attachment;
        attachment.set("additionalAttributes", Value(text));
        Array list;
        list.push_back(Value(std::move(attachment)));
        Object order;
        order.set("orderAttachments", Value(std::move(list)));
        // Text that cannot be parsed is logged and gives nullopt, whereas text that parses to the
        // wrong type throws OrderError, as the fault table above shows.
        EXPECT_EQ(get_additional_attributes(Value(std::move(order)), "  "), std::nullopt);
        // ASSERT guards the reads of records[0] that follow.
        ASSERT_EQ(handler->records.size(), 1u);
        EXPECT_EQ(handler->records[0].logger_name, "tallyslip.order_decoder");
        EXPECT_EQ(handler->records[0].level, LogLevel::Warning);
        EXPECT_EQ(handler->records[0].message, message);
    }

    // At the default level, ERROR, the warning is not written.
    handler->records.clear();
    // Raising the level changes only the logging; the result for unparsable text stays nullopt.
    logger->set_level(LogLevel::Error);
    EXPECT_EQ(get_additional_attributes(json(R"({"orderAttachments": [{"additionalAttributes": "{"}]})")),
              std::nullopt);
    EXPECT_TRUE(handler->records.empty());
    // Detaches the handler so that the logger does not keep recording into it after this test.
    logger->remove_handler(handler);
}

// ---------------------------------------------------------------- time stamps

TEST_F(OrderDecoderTest, TimestampsWithAnOffsetIgnoreTheLocalZone) {
    struct Case {
        const char* iso;
        const char* seoul;
    };
    // An offset fixes the instant, which is then shown in Seoul time, nine hours ahead of UTC. For
    // -05:30, 03:00 is 08:30 UTC and so 17:30 in Seoul. Seconds and fractions are cut off, not
    // rounded: 23:59:59.999999 stays 23:59. In the 1987 row 02:00+09:00 is 17:00 UTC the day
    // before, and summer time at UTC+10 turns it into 03:00.
    const Case cases[] = {
        {"2024-05-01T15:30:59.999+00:00", "2024-05-02 00:30"},
        {"2024-05-01T03:00:00Z", "2024-05-01 12:00"},
        {"2024-04-30T23:30:00Z", "2024-05-01 08:30"},
        {"2024-05-01T03:00:00+09:00", "2024-05-01 03:00"},
        {"2024-05-01T03:00:00-05:30", "2024-05-01 17:30"},
        {"2024-05-01T23:59:59.999999+09:00", "2024-05-01 23:59"},
        {"2024-05-01 03:00:00Z", "2024-05-01 12:00"},         // a space instead of T
        {"2024-05-01T03:00:00.123456Z", "2024-05-01 12:00"},  // fraction
        {"2024-05-01T03:00:00.1234567891Z", "2024-05-01 12:00"},
        {"2024-05-01T03:07Z", "2024-05-01 12:07"},          // no seconds
        {"2024-05-01T03Z", "2024-05-01 12:00"},             // hours only
        {"2024-12-31T20:00:00Z", "2025-01-01 05:00"},       // into the next year
        {"2024-02-28T15:00:00Z", "2024-02-29 00:00"},       // leap day
        {"1987-07-01T02:00:00+09:00", "1987-07-01 03:00"},  // Seoul kept summer time in 1987
        {"1969-12-31T23:59:00Z", "1970-01-01 08:59"},
    };
    // The same rows must give the same text under three local zones, which would fail if the local
    // zone leaked into a time that has its own offset.
    for (const char* zone : {"UTC", "Asia/Seoul", "America/New_York"}) {
        testing::set_local_zone(zone);
        for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.iso), c.seoul) << zone << " " << c.iso;
    }
    // The second argument names the zone to show the time in, with Seoul used when it is left out.
    // New York is four hours behind UTC in May and five in January, so 03:00 UTC becomes 23:00 and
    // 22:00 of the previous day.
    EXPECT_EQ(format_timestamp("2024-05-01T03:00:00Z", "UTC"), "2024-05-01 03:00");
    EXPECT_EQ(format_timestamp("2024-05-01T03:00:00Z", "America/New_York"), "2024-04-30 23:00");
    EXPECT_EQ(format_timestamp("2024-01-01T03:00:00Z", "America/New_York"), "2023-12-31 22:00");
}

TEST_F(OrderDecoderTest, TimestampsWithoutAnOffsetAreLocalTime) {
    struct Case {
        const char* iso;
        const char* from_utc;
        const char* from_seoul;
    };
    // The input is read in the machine's zone and then shown in Seoul time. From UTC the hours
    // move by nine, so 20:00 lands on 05:00 the next day; from Seoul they stay as written. Missing
    // minutes count as zero.
    const Case cases[] = {
        {"2024-05-01T03:00:00", "2024-05-01 12:00", "2024-05-01 03:00"},
        {"2024-05-01", "2024-05-01 09:00", "2024-05-01 00:00"},  // date only: local midnight
        {"2024-05-01 09:15", "2024-05-01 18:15", "2024-05-01 09:15"},
        {"2024-05-01T20:00:00.5", "2024-05-02 05:00", "2024-05-01 20:00"},
        {"2024-05-01T23", "2024-05-02 08:00", "2024-05-01 23:00"},
    };
    for (const auto& c : cases) {
        // The zone changes twice per row, so a local zone remembered from an earlier call would
        // make the comparisons fail.
        testing::set_local_zone("UTC");
        EXPECT_EQ(format_timestamp(c.iso), c.from_utc) << c.iso;
        testing::set_local_zone("Asia/Seoul");
        EXPECT_EQ(format_timestamp(c.iso), c.from_seoul) << c.iso;
    }
}

// A time without an offset is the machine's local time, with the summer time
// in force on that day, whichever half of the year and of the globe.
TEST_F(OrderDecoderTest, TimestampsWithoutAnOffsetFollowTheLocalSummerTime) {
    struct Case {
        const char* zone;
        const char* iso;
        const char* seoul;
    };
    // Noon on July 1 in New York is 16:00 UTC, so 01:00 the next day in Seoul; in January it is
    // 17:00 UTC, so 02:00. Sydney has its summer time in January, which reverses the pattern. On
    // the two changeover days noon lies after the switch, so the new offset applies.
    const Case cases[] = {
        {"America/New_York", "2024-07-01T12:00", "2024-07-02 01:00"},  // EDT, UTC-4
        {"America/New_York", "2024-01-01T12:00", "2024-01-02 02:00"},  // EST, UTC-5
        {"America/New_York", "2024-03-10T12:00", "2024-03-11 01:00"},  // the day summer time begins
        {"America/New_York", "2024-11-03T12:00", "2024-11-04 02:00"},  // the day it ends
        {"Australia/Sydney", "2024-01-01T12:00", "2024-01-01 10:00"},  // AEDT, UTC+11
        {"Australia/Sydney", "2024-07-01T12:00", "2024-07-01 11:00"},  // AEST, UTC+10
        {"Europe/London", "2024-07-01", "2024-07-01 08:00"},           // BST midnight
    };
    for (const auto& c : cases) {
        testing::set_local_zone(c.zone);
        EXPECT_EQ(format_timestamp(c.iso), c.seoul) << c.zone << " " << c.iso;
    }
}

TEST_F(OrderDecoderTest, TimestampsThatDoNotParse) {
    testing::set_local_zone("UTC");
    // The format is strict. Date fields need their full width and dashes, and the day must exist
    // in that month and year. Hour 24, minute 60 and second 60 are out of range. An offset is a
    // capital Z or hours and minutes with a colon, and it needs a time before it. Spaces around
    // the text and full-width digits are refused.
    const char* bad[] = {
        "",
        " ",
        "not a date",
        "2024",
        "2024-05",
        "24-05-01",
        "2024-5-1",
        "2024/05/01",
        "20240501",
        "2024-13-01",
        "2024-00-10",
        "2024-02-30",
        "2023-02-29",
        "0000-01-01",
        "2024-05-01T",
        "2024-05-01T3:00",
        "2024-05-01T24:00",
        "2024-05-01T03:60",
        "2024-05-01T03:00:60",
        "2024-05-01X03:00",
        "2024-05-01  03:00",
        "2024-05-01T03:00:00.",
        "2024-05-01T03:00:00.Z",
        "2024-05-01T03:00:00Zjunk",
        "2024-05-01T03:00:00+09",
        "2024-05-01T03:00:00+0900",
        "2024-05-01T03:00:00+24:00",
        "2024-05-01Z",
        "2024-05-01T03:00:00z",
        " 2024-05-01",
        "2024-05-01 ",
        "2024-05-01T03:00:00 +09:00",
        "２０２４-05-01",
    };
    for (const char* iso : bad) {
        std::string message = thrown_message<OrderError>([&] { format_timestamp(iso); });
        // rfind with position 0 can match only at the very start, so this is a starts-with check.
        // The reason that follows the quoted input differs from row to row and is left open.
        EXPECT_EQ(message.rfind(std::string("not an ISO 8601 date and time: '") + iso + "'", 0), 0u)
            << iso << " -> " << message;
    }
    // Long input is cut to its first 40 characters plus dots in the message. The rows above are
    // all shorter than that, so they are quoted in full.
    std::string longer(1000, '9');
    EXPECT_THROW_MSG(format_timestamp(longer), OrderError,
                     "not an ISO 8601 date and time: '" + std::string(40, '9') + "...' (expected a date YYYY-MM-DD)");
}

}  // namespace
}  // namespace tallyslip
