/*
 * Puts one Order together as receipt text. decode_order first collects and checks the pieces, with
 * the helpers of order_decoder.hpp doing most of the formatting, then appends them in printing
 * order, and last adds the balance when there are payments. Faults surface as OrderError, and the
 * first one met in reading order is the one reported.
 */
#include "tallyslip/order/receipt_text.hpp"

#include <initializer_list>
#include <string_view>

#include "tallyslip/order/balance.hpp"
#include "tallyslip/order/order_access.hpp"

namespace tallyslip {

using namespace order_access;

namespace {

const Value& number_of(const Value& v, std::string_view label) {
    if (!v.is_number()) wrong_kind(v, label, "a number");
    return v;
}

std::string format_timestamp_of(const Value& v, std::string_view key) {
    const std::string& text = text_of(v, key_label(key, {}));
    try {
        return format_timestamp(text);
    } catch (const OrderError& e) {
        // Puts the key in front, since format_timestamp knows the text but not where it came from.
        throw OrderError(key_label(key, {}) + " is " + e.what());
    }
}

}  // namespace

std::string decode_order(const Value& order) {
    const Object& o = object_of(order, "the order");

    const Value* logs = o.find("orderLogs");
    std::string memo = logs ? get_order_memo(*logs) : std::string();
    std::string items = get_order_items_txt(required(o, "items"), "  ");
    const Value* payments = o.find("customerOrderPayments");
    std::string payment_text = payments ? get_customer_payments(*payments, "  ") : std::string();

    const Object& customer = object_of(required(o, "customer"), "'customer'");
    std::string name = value_to_text(required(customer, "name", "customer"));
    // The phone must be text because it is cut by characters; the name may be of any type.
    std::string phone =
        mask_phone_number(text_of(required(customer, "phone", "customer"), key_label("phone", "customer")));
    const Value* schedule = o.find("confirmedScheduleTimestamp");
    // A missing key and null both mean that no time has been confirmed.
    std::string confirmed = (!schedule || schedule->is_null())
                                ? std::string("미확정")
                                : format_timestamp_of(*schedule, "confirmedScheduleTimestamp");
    std::string created = format_timestamp_of(required(o, "createdAt"), "createdAt");
    std::string status = decode_status(required(o, "status"));
    const Value& total = required(o, "total");

    std::string text;
    // 256 bytes allow for the labels and short fields; a longer text still grows as needed.
    text.reserve(name.size() + memo.size() + items.size() + payment_text.size() + 256);
    auto add = [&text](std::initializer_list<std::string_view> pieces) {
        for (std::string_view p : pieces) text += p;
    };
    add({" 성 함 : ", name, "\n"});
    add({" 연락처 : ", phone, "\n"});
    add({" 확정일시 : ", confirmed, "\n"});
    add({"  예약메모 : ", memo, "\n"});
    add({"  등록일시 : ", created, "(", status, ")\n"});
    add({"  주문내역 :\n"});
    add({"    ", items, "\n"});
    add({"  결제내역 :\n"});
    add({"    ", payment_text, "\n"});
    add({"  총액 : "});
    text += value_to_text(total);
    text += "원";

    // get_customer_payments has already refused anything but an array.
    if (payments && !payments->as_array().empty()) {
        const Array& list = payments->as_array();
        Amount paid;  // whole zero
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string where = element_path({}, "customerOrderPayments", i);
            // as_object needs no check here, because get_customer_payments has already refused
            // entries that are not objects.
            const Value& amount = required(list[i].as_object(), "amount", where);
            paid = paid + Amount::of(number_of(amount, key_label("amount", where)));
        }
        // The total has to be a number only on this path; without payments it is printed as sent.
        // A total of 30000 with payments of 10000 and 5000 leaves 15000, and paying too much gives
        // a negative balance.
        const Amount balance = Amount::of(number_of(total, "'total'")) - paid;
        text += ",  잔액 : " + balance.text() + "원";
    }
    return text;
}

}  // namespace tallyslip
