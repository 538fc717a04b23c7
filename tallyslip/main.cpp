/*
 * Loads an order from a JSON file, writes it out as receipt text and cuts that text into the
 * blocks of a receipt. order_to_blocks calls decode_order first and relies on its line layout,
 * then adds the optional attributes, a QR link, the order number and a guest link. Between the two
 * steps sits a small decimal arithmetic, Exact and Amount, used for the balance on the last line.
 * Text blocks carry create_image and its options for later use; nothing is drawn here.
 */
#include "tallyslip/main.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "tallyslip/build_config.hpp"
#include "tallyslip/order_access.hpp"
#include "tallyslip/renderer.hpp"
#include "tallyslip/startup.hpp"

namespace tallyslip {

using namespace order_access;

// ---------------------------------------------------------------- export files

namespace {

std::string read_whole_file(const std::string& file) {
    // Takes the error number by value, so errno is read before closer's destructor can overwrite
    // it with the result of close.
    auto failure = [&](int err) {
        return std::system_error(err, std::generic_category(), "cannot read order file '" + file + "'");
    };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw failure(errno);
    std::string text;
    // The size only saves reallocations. The loop below reads to the end in any case, so a pipe,
    // or a file that grows meanwhile, is still read whole.
    if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal can interrupt read before any data arrives; that is no failure, so the read
            // is repeated.
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

Value load_order_file(const std::string& file) {
    std::string text = read_whole_file(file);
    // Checked before parsing, so the parser only ever sees text that passed.
    check_utf8(text);
    return parse_json(text);
}

// ---------------------------------------------------------------- balance

namespace {

// A whole number of any size: sign and decimal magnitude without leading
// zeros. Balances over whole amounts must be exact however long they are.
struct Exact {
    bool negative = false;
    std::string magnitude = "0";

    // Expects an optional minus and then digits without leading zeros, since compare_magnitude
    // goes by length. "-0" becomes plain "0", so zero is never negative.
    static Exact from_text(std::string_view t) {
        Exact e;
        if (!t.empty() && t.front() == '-') {
            e.negative = true;
            t.remove_prefix(1);
        }
        e.magnitude = std::string(t);
        if (e.magnitude == "0") e.negative = false;
        return e;
    }
    std::string text() const { return negative ? "-" + magnitude : magnitude; }
};

// Without leading zeros the longer number is the larger, so "99" is below "100"; at equal length,
// the order of the characters is the numeric order.
int compare_magnitude(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string add_magnitude(const std::string& a, const std::string& b) {
    std::string out;
    int carry = 0;
    // Works from the last digit and runs on while a carry is left. 95 + 7 produces 2, 0, 1, which
    // is reversed to "102".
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
    std::string out;
    int borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Digits come out last first. 100 - 1 yields 9, 9, 0; the loop after this one drops that
        // final 0, a leading zero once reversed, and leaves "99". One digit stays even when the
        // result is zero.
        int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        out += static_cast<char>('0' + (d + 10) % 10);
    }
    while (out.size() > 1 && out.back() == '0') out.pop_back();
    return {out.rbegin(), out.rend()};
}

Exact add(const Exact& a, const Exact& b) {
    Exact r;
    if (a.negative == b.negative) {
        r.magnitude = add_magnitude(a.magnitude, b.magnitude);
        r.negative = a.negative;
    } else {
        // With opposite signs the smaller magnitude is taken from the larger, whose sign wins:
        // -5000 + 3000 gives -2000. Equal magnitudes return a fresh zero, which keeps its sign
        // positive.
        int c = compare_magnitude(a.magnitude, b.magnitude);
        if (c == 0) return Exact{};
        r.magnitude = c > 0 ? subtract_magnitude(a.magnitude, b.magnitude) : subtract_magnitude(b.magnitude, a.magnitude);
        r.negative = c > 0 ? a.negative : b.negative;
    }
    return r;
}

Exact negate(Exact e) {
    if (e.magnitude != "0") e.negative = !e.negative;
    return e;
}

// A sum that stays exact while every term is a whole number and becomes a
// double at the first floating term.
struct Amount {
    bool whole = true;
    Exact exact;
    double floating = 0.0;

    // The text holds no decimal point, so the locale cannot change how strtod reads it. Very long
    // numbers are rounded to the nearest double here.
    double as_double() const { return whole ? std::strtod(exact.text().c_str(), nullptr) : floating; }
    std::string text() const { return whole ? exact.text() : format_double(floating); }
};

Amount amount_of(const Value& v) {
    Amount a;
    if (v.is_whole()) {
        a.exact = Exact::from_text(v.whole_text());
    } else {
        a.whole = false;
        a.floating = v.as_double();
    }
    return a;
}

// One floating operand makes the result floating, and it stays so through later sums, because a
// double may already have lost digits.
Amount plus(const Amount& a, const Amount& b) {
    if (a.whole && b.whole) return Amount{true, add(a.exact, b.exact), 0.0};
    return Amount{false, {}, a.as_double() + b.as_double()};
}

Amount minus(const Amount& a, const Amount& b) {
    if (a.whole && b.whole) return Amount{true, add(a.exact, negate(b.exact)), 0.0};
    return Amount{false, {}, a.as_double() - b.as_double()};
}

// Returns the reference it was given, so the check can wrap an argument of amount_of while still
// supplying the label for the error.
const Value& number_of(const Value& v, std::string_view label) {
    if (!v.is_number()) wrong_kind(v, label, "a number");
    return v;
}

std::string format_timestamp_of(const Value& v, std::string_view key) {
    // Stands outside the try block, so an error from text_of, which is already given the label,
    // does not get the prefix below.
    const std::string& text = text_of(v, key_label(key, {}));
    try {
        return format_timestamp(text);
    } catch (const OrderError& e) {
        throw OrderError(key_label(key, {}) + " is " + e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------- receipt text

std::string decode_order(const Value& order) {
    const Object& o = object_of(order, "the order");

    const Value* logs = o.find("orderLogs");
    // Logs and payments may be absent and then print as empty text, while fields fetched through
    // required must be there.
    std::string memo = logs ? get_order_memo(*logs) : std::string();
    std::string items = get_order_items_txt(required(o, "items"), "  ");
    const Value* payments = o.find("customerOrderPayments");
    std::string payment_text = payments ? get_customer_payments(*payments, "  ") : std::string();

    const Object& customer = object_of(required(o, "customer"), "'customer'");
    std::string name = value_to_text(required(customer, "name", "customer"));
    std::string phone =
        mask_phone_number(text_of(required(customer, "phone", "customer"), key_label("phone", "customer")));
    const Value* schedule = o.find("confirmedScheduleTimestamp");
    // A missing key and an explicit null both print as not yet confirmed.
    std::string confirmed =
        (!schedule || schedule->is_null()) ? std::string("미확정") : format_timestamp_of(*schedule, "confirmedScheduleTimestamp");
    std::string created = format_timestamp_of(required(o, "createdAt"), "createdAt");
    std::string status = decode_status(required(o, "status"));
    const Value& total = required(o, "total");

    std::string text;
    text.reserve(name.size() + memo.size() + items.size() + payment_text.size() + 256);
    auto add = [&text](std::initializer_list<std::string_view> pieces) {
        for (std::string_view p : pieces) text += p;
    };
    // order_to_blocks takes the first three lines as the large-type head, so adding or moving a
    // line here also means changing its cut.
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
        Amount paid;  // whole-number zero
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The index goes into the path, so an error names the payment it came from.
            std::string where = element_path({}, "customerOrderPayments", i);
            const Value& amount = required(list[i].as_object(), "amount", where);
            paid = plus(paid, amount_of(number_of(amount, key_label("amount", where))));
        }
        // Only here is the total checked to be a number; without payments it is just printed. A
        // total of 50000 with payments of 20000 and 10000 leaves 20000, and a payment of 10000.5
        // instead of 10000 makes it 19999.5. Overpayment gives a negative balance.
        Amount balance = minus(amount_of(number_of(total, "'total'")), paid);
        text += ",  잔액 : " + balance.text() + "원";
    }
    return text;
}

// ---------------------------------------------------------------- blocks

std::vector<Block> order_to_blocks(const Value& order, long long order_no) {
    std::string text = decode_order(order);

    std::string head, body;
    std::size_t line = 0, start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view piece(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        std::string& target = line < 3 ? head : body;
        if (line != 0 && line != 3) target += '\n';
        target += piece;
        ++line;
        // The last line has no line feed after it, so the end of the text is handled only after
        // its piece has been added.
        if (end == std::string::npos) break;
        start = end + 1;
    }

    const Object& o = object_of(order, "the order");
    const Object& shop = object_of(required(o, "shop"), "'shop'");
    std::string shop_uid = value_to_text(required(shop, "shopUid", "shop"));
    std::string order_id = value_to_text(required(o, "orderId"));
    // The paths added below begin with a slash, so the configured base should end without one.
    const std::string base = build_config::shop_web_base_url;

    std::optional<std::string> attributes = get_additional_attributes(order, "  ");

    const std::string n = std::to_string(order_no);
    // The order number keeps the bands of different orders apart: order 42 gets 42-head.png,
    // 42-body.png and so on in the temporary directory. Building the same order again gives the
    // same paths.
    auto band_file = [&](const char* suffix) { return (std::filesystem::path(temp_path()) / (n + suffix)).string(); };
    auto text_block = [](std::string block_text, Options options) {
        Block b;
        b.type = "text";
        b.text = std::move(block_text);
        b.imager = &create_image;
        b.options = std::move(options);
        return b;
    };
    const long long width = DEFAULT_IMAGE_WIDTH;

    std::vector<Block> blocks;
    blocks.push_back(text_block(std::move(head), {{"width", width},
                                                  {"image_file_name", band_file("-head.png")},
                                                  {"font_size", static_cast<long long>(DEFAULT_BIG_FONT_SIZE)}}));
    blocks.push_back(text_block(std::move(body), {{"width", width}, {"image_file_name", band_file("-body.png")}}));
    // An order without additional attributes gets no block for them, so code using the list must
    // not count on fixed positions after the body.
    if (attributes)
        blocks.push_back(
            text_block(std::move(*attributes), {{"width", width}, {"image_file_name", band_file("-additional.png")}}));
    // Has neither an imager nor options, unlike the text blocks, so a consumer has to go by the
    // type before using them.
    Block qr;
    qr.type = "qr";
    qr.text = base + "/shop/" + shop_uid + "/orders/" + order_id;
    blocks.push_back(std::move(qr));
    // n is copied rather than moved, because band_file holds a reference to it and still needs it
    // for the footer.
    blocks.push_back(text_block(n, {{"image_file_name", band_file("-no.png")},
                                    {"width", width},
                                    {"font_size", static_cast<long long>(DEFAULT_BIG_FONT_SIZE)}}));
    blocks.push_back(text_block(base + "/guest/" + shop_uid, {{"image_file_name", band_file("-footer.png")},
                                                              {"width", width},
                                                              {"font_size", static_cast<long long>(DEFAULT_SMALL_FONT_SIZE)}}));
    return blocks;
}

}  // namespace tallyslip
