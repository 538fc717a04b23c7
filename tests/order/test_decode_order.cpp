// The receipt text of whole Orders: the worked example byte for byte, the
// layout edge cases, balances, and which fault an Order reports.

#include <gtest/gtest.h>

#include "order/order_test_util.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"
#include "tallyslip/main.hpp"

namespace tallyslip {
namespace {

using testing::example_order;
using testing::json;
using testing::with;
using testing::without;

// Sixteen lines with no newline after the last; the tests below index them from 0, so the item
// lines start at 6, the first payment is 13 and the total is 15. The balance is the total less
// both payments: 22500 - 20000 - 1000 = 1500.
const char* const EXAMPLE_TEXT =
    " 성 함 : Kim\n"
    " 연락처 : 010-****-5678\n"
    " 확정일시 : 2024-05-01 12:00\n"
    "  예약메모 : window seat\n"
    "  등록일시 : 2024-05-01 08:30(확정)\n"
    "  주문내역 :\n"
    "    Americano 4500원 x 2 = 9000원\n"
    "    -- Extra shot 500원 x 1 = 500원\n"
    "  Fruit platter, large 12000원\n"
    "   >> x 1 = 12000원\n"
    "    -- Seasonal topping set 1000원\n"
    "    >> x 1 = 1000원\n"
    "  결제내역 :\n"
    "      카드 :  20000원\n"
    "  포인트 : app 1000원\n"
    "  총액 : 22500원,  잔액 : 1500원";

// Every test starts from example_order() or an edited copy of it, runs decode_order and compares
// the whole text, one line of it or the error message. GoogleTest builds a new fixture object for
// each test, so env is new each time too.
class DecodeOrderTest : public ::testing::Test {
protected:
    testing::IsolatedEnv env;
    // The zone belongs to the whole process and some tests change it, so it is set again before
    // each one; otherwise results would depend on which test ran earlier.
    void SetUp() override { testing::set_local_zone("UTC"); }

    // The receipt text split into its lines.
    static std::vector<std::string> lines_of(const Value& order) {
        // Splits at each newline and keeps empty pieces, so "a\n" gives "a" and "". The result has
        // at least one element even for empty text, which is why back() below needs no check.
        std::vector<std::string> lines;
        std::string text = decode_order(order);
        std::size_t start = 0;
        for (;;) {
            std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) return lines;
            start = end + 1;
        }
    }
};

// The expected text is one constant while the zone changes, so the example's own times must print
// alike in all three zones. Times that do move with the zone are covered by the next test.
TEST_F(DecodeOrderTest, TheExampleInAnyZone) {
    for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
        testing::set_local_zone(zone);
        EXPECT_EQ(decode_order(example_order()), EXAMPLE_TEXT) << zone;
    }
}

TEST_F(DecodeOrderTest, LocalTimesFollowTheComputersZone) {
    // This time has no offset, so it is read in the process's zone and printed nine hours ahead of
    // UTC: 03:00 under UTC becomes 12:00, while under Asia/Seoul it stays 03:00.
    Value order = with(example_order(), "/confirmedScheduleTimestamp", Value("2024-05-01T03:00:00"));
    // A date alone counts as midnight in the process's zone, hence 09:00 under UTC and 00:00 under
    // Asia/Seoul.
    order = with(order, "/createdAt", Value("2024-04-30"));
    testing::set_local_zone("UTC");
    EXPECT_EQ(lines_of(order)[2], " 확정일시 : 2024-05-01 12:00");
    EXPECT_EQ(lines_of(order)[4], "  등록일시 : 2024-04-30 09:00(확정)");
    // The same Value is decoded again after the switch, so decode_order has to look up the zone on
    // each call rather than keep the first one it saw.
    testing::set_local_zone("Asia/Seoul");
    EXPECT_EQ(lines_of(order)[2], " 확정일시 : 2024-05-01 03:00");
    EXPECT_EQ(lines_of(order)[4], "  등록일시 : 2024-04-30 00:00(확정)");
}

TEST_F(DecodeOrderTest, LayoutEdgeCases) {
    struct Case {
        const char* name;
        Value order;
        // Index from 0 into lines_of; only this line of the receipt is compared.
        std::size_t line;
        const char* text;
    };
    // with and without take the order by value, so each row edits its own copy and ex stays intact
    // for the rows after it.
    const Value ex = example_order();
    // Empty items still print one line of four spaces at 6, which moves the payment heading from
    // 12 up to 7. Prices print as the parsed number reads (4500.0 stays, 1.10 becomes 1.1), and
    // the line amount comes from the order's subtotal, not from a product: 4500.5 x 2 still shows
    // 9000. A changed total does reach the balance: 1234567 - 20000 - 1000 = 1213567.
    const Case cases[] = {
        {"no schedule", without(ex, "/confirmedScheduleTimestamp"), 2, " 확정일시 : 미확정"},
        {"null schedule", with(ex, "/confirmedScheduleTimestamp", Value()), 2, " 확정일시 : 미확정"},
        {"no logs", without(ex, "/orderLogs"), 3, "  예약메모 : "},
        {"no memo entry", with(ex, "/orderLogs", json(R"([{"action": "created"}])")), 3, "  예약메모 : "},
        {"status created", with(ex, "/status", Value("created")), 4, "  등록일시 : 2024-05-01 08:30(문의)"},
        {"status Confirmed", with(ex, "/status", Value("Confirmed")), 4, "  등록일시 : 2024-05-01 08:30(알수없음)"},
        {"status null", with(ex, "/status", Value()), 4, "  등록일시 : 2024-05-01 08:30(알수없음)"},
        {"no items", with(ex, "/items", json("[]")), 6, "    "},
        {"no items, payments follow", with(ex, "/items", json("[]")), 7, "  결제내역 :"},
        {"voucher", with(ex, "/customerOrderPayments/0/paymentMethod", Value("voucher")), 13,
         "      voucher :  20000원"},
        {"null memo", with(ex, "/customerOrderPayments/0/memo", Value()), 13, "      카드 :  20000원"},
        {"null name", with(ex, "/customer/name", Value()), 0, " 성 함 : "},
        {"numeric name", with(ex, "/customer/name", Value(7)), 0, " 성 함 : 7"},
        {"float price", with(ex, "/items/0/price", json("4500.0")), 6, "    Americano 4500.0원 x 2 = 9000원"},
        {"half price", with(ex, "/items/0/price", json("4500.5")), 6, "    Americano 4500.5원 x 2 = 9000원"},
        {"1.10 price", with(ex, "/items/0/price", json("1.10")), 6, "    Americano 1.1원 x 2 = 9000원"},
        {"grouping never", with(ex, "/total", json("1234567")), 15, "  총액 : 1234567원,  잔액 : 1213567원"},
        {"null memo text", with(ex, "/orderLogs/1/memo", Value()), 3, "  예약메모 : "},
    };
    for (const auto& c : cases) {
        auto lines = lines_of(c.order);
        // A fatal check, because a shorter receipt would make the index on the next line read past
        // the end of the vector.
        ASSERT_LT(c.line, lines.size()) << c.name;
        EXPECT_EQ(lines[c.line], c.text) << c.name;
    }
}

TEST_F(DecodeOrderTest, PaymentsAbsentEmptyOrNull) {
    const Value ex = example_order();
    // With nothing paid there is one line of four spaces under the heading, and the total line
    // ends without a balance.
    const std::string tail = "  결제내역 :\n    \n  총액 : 22500원";
    // A missing key and an empty array must give the same text; null is a different case and is
    // refused at the end of this test.
    for (const Value& order : {without(ex, "/customerOrderPayments"), with(ex, "/customerOrderPayments", json("[]"))}) {
        std::string text = decode_order(order);
        // Without this check a shorter text would make the unsigned subtraction below wrap round,
        // and substr would throw instead of the test reporting a plain failure.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
    // Without payments the total is not guarded.
    Value no_pay = without(ex, "/customerOrderPayments");
    // No balance is worked out here, so the total need not be a number: null prints as nothing and
    // the text "22,500" is copied as it stands. With payments present both are errors, as
    // EveryFaultNamesItsKey shows.
    EXPECT_EQ(lines_of(with(no_pay, "/total", Value())).back(), "  총액 : 원");
    EXPECT_EQ(lines_of(with(no_pay, "/total", Value("22,500"))).back(), "  총액 : 22,500원");
    EXPECT_THROW_MSG(decode_order(with(ex, "/customerOrderPayments", Value())), OrderError,
                     "'customerOrderPayments' must be an array, not null");
}

TEST_F(DecodeOrderTest, Balances) {
    // Total and payments are JSON text, so the parser decides what is whole and what is floating,
    // and 10000.0 stays distinct from 10000.
    struct Case {
        const char* total;
        const char* payments;
        const char* line;
    };
    // The 0.3 row fixes the order of the arithmetic: payments are summed first, 0.1 + 0.2 =
    // 0.30000000000000004, and 0.3 less that is -5.551115123125783e-17. Taking them off one by one
    // would end near -2.8e-17 instead. In the 1e16 row the amounts are doubles, and at that size
    // subtracting 1 rounds back to 1e+16. Paying too much gives a negative balance: 22500 - 23000
    // = -500.
    const Case cases[] = {
        {"22500", R"([22500])", "  총액 : 22500원,  잔액 : 0원"},
        {"22500", R"([20000, 2500])", "  총액 : 22500원,  잔액 : 0원"},
        {"22500", R"([20000, 3000])", "  총액 : 22500원,  잔액 : -500원"},
        {"0", R"([0])", "  총액 : 0원,  잔액 : 0원"},
        {"-100", R"([-100, -50])", "  총액 : -100원,  잔액 : 50원"},
        {"10000", R"([2500.5])", "  총액 : 10000원,  잔액 : 7499.5원"},
        {"10000.0", R"([10000])", "  총액 : 10000.0원,  잔액 : 0.0원"},
        {"10000", R"([2500, 0.5, 7499])", "  총액 : 10000원,  잔액 : 0.5원"},
        {"1.1", R"([0.1, 0.2])", "  총액 : 1.1원,  잔액 : 0.8원"},
        {"0.3", R"([0.1, 0.2])", "  총액 : 0.3원,  잔액 : -5.551115123125783e-17원"},
        {"1e16", R"([1])", "  총액 : 1e+16원,  잔액 : 1e+16원"},
        // Whole numbers stay exact beyond 64 bits, where a double would not.
        {"100000000000000000000001", R"([1])",
         "  총액 : 100000000000000000000001원,  잔액 : 100000000000000000000000원"},
        {"1", R"([9223372036854775807, 9223372036854775807])", "  총액 : 1원,  잔액 : -18446744073709551613원"},
        {"-9223372036854775808", R"([1])", "  총액 : -9223372036854775808원,  잔액 : -9223372036854775809원"},
        {"99999999999999999999", R"([99999999999999999999])", "  총액 : 99999999999999999999원,  잔액 : 0원"},
        {"100000000000000000000", R"([1, -1, 99999999999999999999])", "  총액 : 100000000000000000000원,  잔액 : 1원"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, since the array is moved into the order below.
        Array payments;
        // Held in a named variable so that the parsed array outlives the loop that walks it.
        const Value amounts = json(c.payments);
        for (const Value& amount : amounts.as_array()) {
            Object p;
            p.set("paymentMethod", Value("cash"));
            // Passes on the parsed Value itself; going through a double here would round the long
            // whole amounts before decode_order saw them.
            p.set("amount", amount);
            payments.push_back(Value(std::move(p)));
        }
        // Only payments and total are replaced. The items keep their subtotals, so the expected
        // lines also show that the balance rests on the total and the payments, not on the items.
        Value order = with(example_order(), "/customerOrderPayments", Value(std::move(payments)));
        order = with(order, "/total", json(c.total));
        EXPECT_EQ(lines_of(order).back(), c.line) << c.total << " " << c.payments;
    }
}

TEST_F(DecodeOrderTest, LineBreaksInValuesStartNewLines) {
    // The break is copied into the receipt as it is: the second half of the name gets no indent,
    // and every later line moves down by one, making 17 lines of 16.
    Value order = with(example_order(), "/customer/name", Value("Kim\nMinji"));
    auto lines = lines_of(order);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], " 성 함 : Kim");
    EXPECT_EQ(lines[1], "Minji");
    EXPECT_EQ(lines[2], " 연락처 : 010-****-5678");
}

TEST_F(DecodeOrderTest, EveryFaultNamesItsKey) {
    struct Case {
        const char* name;
        Value order;
        const char* error;
    };
    const Value ex = example_order();
    // Each row has a single fault. Missing and null are told apart: a log entry without a memo key
    // is an error here, while a null memo printed as empty text in LayoutEdgeCases. Messages name
    // the place by index from 0, nested where needed, as in items[1].itemOptions[0]. Times must be
    // real dates, so April 31 is refused, and so is an empty text. A null or text total fails only
    // because the example has payments to subtract from it.
    const Case cases[] = {
        {"not an object", json("[]"), "the order must be an object, not an array"},
        {"customer missing", without(ex, "/customer"), "missing key 'customer'"},
        {"customer null", with(ex, "/customer", Value()), "'customer' must be an object, not null"},
        {"customer text", with(ex, "/customer", Value("Kim")), "'customer' must be an object, not text"},
        {"name missing", without(ex, "/customer/name"), "missing key 'name' in customer"},
        {"phone missing", without(ex, "/customer/phone"), "missing key 'phone' in customer"},
        {"phone null", with(ex, "/customer/phone", Value()), "'phone' in customer must be text, not null"},
        {"phone number", with(ex, "/customer/phone", json("1012345678")),
         "'phone' in customer must be text, not a number"},
        {"schedule number", with(ex, "/confirmedScheduleTimestamp", Value(20240501)),
         "'confirmedScheduleTimestamp' must be text, not a number"},
        {"schedule empty", with(ex, "/confirmedScheduleTimestamp", Value("")),
         "'confirmedScheduleTimestamp' is not an ISO 8601 date and time: '' (expected a date YYYY-MM-DD)"},
        {"createdAt missing", without(ex, "/createdAt"), "missing key 'createdAt'"},
        {"createdAt null", with(ex, "/createdAt", Value()), "'createdAt' must be text, not null"},
        {"createdAt bad", with(ex, "/createdAt", Value("2024-04-31T10:00:00Z")),
         "'createdAt' is not an ISO 8601 date and time: '2024-04-31T10:00:00Z' (no such date)"},
        {"status missing", without(ex, "/status"), "missing key 'status'"},
        {"items missing", without(ex, "/items"), "missing key 'items'"},
        {"items null", with(ex, "/items", Value()), "'items' must be an array, not null"},
        {"item name null", with(ex, "/items/1/name", Value()), "'name' in items[1] must be text, not null"},
        {"item name number", with(ex, "/items/0/name", Value(5)), "'name' in items[0] must be text, not a number"},
        {"item price missing", without(ex, "/items/0/price"), "missing key 'price' in items[0]"},
        {"item quantity missing", without(ex, "/items/1/quantity"), "missing key 'quantity' in items[1]"},
        {"item subtotal missing", without(ex, "/items/1/subtotal"), "missing key 'subtotal' in items[1]"},
        {"options null", with(ex, "/items/0/itemOptions", Value()),
         "'itemOptions' in items[0] must be an array, not null"},
        {"option name null", with(ex, "/items/1/itemOptions/0/name", Value()),
         "'name' in items[1].itemOptions[0] must be text, not null"},
        {"option price missing", without(ex, "/items/0/itemOptions/0/price"),
         "missing key 'price' in items[0].itemOptions[0]"},
        {"item not an object", with(ex, "/items/0", Value("Americano")), "items[0] must be an object, not text"},
        {"logs null", with(ex, "/orderLogs", Value()), "'orderLogs' must be an array, not null"},
        {"first log without action", without(ex, "/orderLogs/0/action"), "missing key 'action' in orderLogs[0]"},
        {"memo entry without memo", without(ex, "/orderLogs/1/memo"), "missing key 'memo' in orderLogs[1]"},
        {"payments null", with(ex, "/customerOrderPayments", Value()),
         "'customerOrderPayments' must be an array, not null"},
        {"payment method missing", without(ex, "/customerOrderPayments/1/paymentMethod"),
         "missing key 'paymentMethod' in customerOrderPayments[1]"},
        {"amount missing", without(ex, "/customerOrderPayments/0/amount"),
         "missing key 'amount' in customerOrderPayments[0]"},
        {"amount null", with(ex, "/customerOrderPayments/0/amount", Value()),
         "'amount' in customerOrderPayments[0] must be a number, not null"},
        {"amount text", with(ex, "/customerOrderPayments/1/amount", Value("1000")),
         "'amount' in customerOrderPayments[1] must be a number, not text"},
        {"amount true", with(ex, "/customerOrderPayments/1/amount", Value(true)),
         "'amount' in customerOrderPayments[1] must be a number, not a boolean"},
        {"total missing", without(ex, "/total"), "missing key 'total'"},
        {"total null with payments", with(ex, "/total", Value()), "'total' must be a number, not null"},
        {"total text with payments", with(ex, "/total", Value("22500")), "'total' must be a number, not text"},
    };
    for (const auto& c : cases) EXPECT_THROW_MSG(decode_order(c.order), OrderError, c.error) << c.name;
}

// Each order here carries two faults, and the one reported shows which step runs first. Together
// the rows give the sequence: logs, items, payment methods, customer (name, then phone), schedule,
// createdAt, status, total. This is not the order of the printed lines, where the customer comes
// first, so moving a step in decode_order can change the reported error without changing any
// receipt.
TEST_F(DecodeOrderTest, TheOrderOfStepsDecidesWhichFaultIsReported) {
    struct Case {
        const char* name;
        Value order;
        const char* error;
    };
    const Value ex = example_order();
    // Total and amounts interlock: a missing total is reported before a bad amount, but a bad
    // amount before a null total, so the key is looked up first, then the amounts are checked, and
    // the total's type last. In the final row the null price of items[0] raises nothing, because
    // prices are printed without a type check, and so the null name in items[1] is the first fault
    // met.
    const Case cases[] = {
        {"items before customer", without(without(ex, "/items"), "/customer"), "missing key 'items'"},
        {"memo before items", with(without(ex, "/items"), "/orderLogs", Value()),
         "'orderLogs' must be an array, not null"},
        {"items before payments", with(without(ex, "/items"), "/customerOrderPayments", Value()),
         "missing key 'items'"},
        {"payments before customer", without(without(ex, "/customerOrderPayments/0/paymentMethod"), "/customer"),
         "missing key 'paymentMethod' in customerOrderPayments[0]"},
        {"customer before createdAt", without(without(ex, "/createdAt"), "/customer"), "missing key 'customer'"},
        {"name before phone", with(without(ex, "/customer/name"), "/customer/phone", Value()),
         "missing key 'name' in customer"},
        {"phone before schedule",
         with(with(ex, "/customer/phone", Value(1)), "/confirmedScheduleTimestamp", Value("x")),
         "'phone' in customer must be text, not a number"},
        {"schedule before createdAt", with(with(ex, "/confirmedScheduleTimestamp", Value("")), "/createdAt", Value()),
         "'confirmedScheduleTimestamp' is not an ISO 8601 date and time: '' (expected a date YYYY-MM-DD)"},
        {"createdAt before status", without(with(ex, "/createdAt", Value("")), "/status"),
         "'createdAt' is not an ISO 8601 date and time: '' (expected a date YYYY-MM-DD)"},
        {"status before total", without(without(ex, "/status"), "/total"), "missing key 'status'"},
        {"total missing before amounts", with(without(ex, "/total"), "/customerOrderPayments/0/amount", Value()),
         "missing key 'total'"},
        {"amounts before a null total",
         with(with(ex, "/total", Value()), "/customerOrderPayments/1/amount", Value("x")),
         "'amount' in customerOrderPayments[1] must be a number, not text"},
        {"a null name after an unguarded null price",
         with(with(ex, "/items/1/name", Value()), "/items/0/price", Value()),
         "'name' in items[1] must be text, not null"},
    };
    for (const auto& c : cases) EXPECT_THROW_MSG(decode_order(c.order), OrderError, c.error) << c.name;
}

TEST_F(DecodeOrderTest, ExtraKeysAreIgnored) {
    Value order = with(example_order(), "/unknownKey", json(R"({"nested": [1, 2]})"));
    order = with(order, "/customer/email", Value("kim@example.com"));
    // The real total stays beside this key. A lookup that ignored case could pick up this text
    // instead, and with payments present a text total is an error.
    order = with(order, "/Total", Value("ignored: keys are case-sensitive"));
    EXPECT_EQ(decode_order(order), EXAMPLE_TEXT);
}

}  // namespace
}  // namespace tallyslip
