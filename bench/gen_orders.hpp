/*
 * Builds a JSON array of made-up orders in memory and returns it as one string.
 * generate_orders_json seeds one Random, then hands it with one Writer to write_order for each
 * index, which fills in the customer, logs, items, payments, shop and attachments. Random and
 * Writer are passed by reference and carry state: a draw moves the number stream on for the rest
 * of the file, so adding, removing or reordering one changes what follows. Writer places commas
 * itself but does not check nesting, so calls must come in document order, with a value after each
 * key and a close for each open.
 */
#pragma once

// Realistic Order export files for benchmarks: what a busy shop's export
// holds, with Korean names and memos, item options, several payments, extra
// attributes, long item names, the odd null and keys the receipt never reads.
// The same count and seed give the same bytes on every machine (the random
// numbers are made here, not by the standard library's distributions).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tallyslip::bench {

// Holds nothing but the 64-bit state, so a copy would repeat the same numbers; callers pass it by
// reference to keep one stream.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // splitmix64
    std::uint64_t next() {
        // The state moves by a fixed odd step and wraps at 2^64, so it visits each 64-bit value
        // before repeating, and a seed of 0 works too. The mixing below acts on the copy z and
        // leaves the state alone.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A whole number in [lo, hi].
    long long between(long long lo, long long hi) {
        // Needs lo <= hi. For between(1, 100) the remainder is 0 to 99, which lo shifts to 1 to
        // 100. A range of one value still uses up a draw.
        return lo + static_cast<long long>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    // Uses one draw whatever the percentage; 0 is never true and 100 always is.
    bool chance(int percent) { return between(1, 100) <= percent; }
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        // The list must not be empty, or the range would be 0 and the remainder a division by
        // zero. An entry listed twice is twice as likely. The reference points into the caller's
        // list.
        return from[static_cast<std::size_t>(between(0, static_cast<long long>(from.size()) - 1))];
    }

private:
    std::uint64_t state_;
};

namespace detail {

inline void append_escaped(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        // Korean text and emoji arrive as UTF-8 bytes of 0x80 and above. As a signed char they
        // would be negative and pass the control character test below; unsigned, they are copied
        // through unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// A small writer of compact JSON with a line break before each order, as
// the service's exports look.
class Writer {
public:
    // Public because finished text is read from it directly, and because generate_orders_json
    // appends line ends that must not count as elements.
    std::string out;

    void open(char c) {
        comma();
        out += c;
        first_ = true;
    }
    // No comma() here, so a closing bracket never gets a comma before it. Clearing first_ suits
    // the enclosing container, which now holds at least the element just closed.
    void close(char c) {
        out += c;
        first_ = false;
    }
    void key(std::string_view k) {
        comma();
        append_escaped(out, k);
        out += ':';
        first_ = true;  // the value follows without a comma
    }
    void text(std::string_view s) {
        comma();
        append_escaped(out, s);
    }
    // Takes JSON that is already valid and does not escape it: true, null, or numbers that
    // number() cannot express.
    void raw(std::string_view json) {
        comma();
        out += json;
    }
    void number(long long n) { raw(std::to_string(n)); }
    void null() { raw("null"); }
    // The next element starts on a line of its own.
    void line_break() { line_break_ = true; }

private:
    // True when the next thing written needs no comma: at the start, after an opening bracket or
    // after a key. One flag is enough for any depth, since close() can set it without knowing what
    // the outer level held.
    bool first_ = true;
    bool line_break_ = false;
    void comma() {
        if (!first_) out += ',';
        first_ = false;
        // After the comma, so that a line ends in the comma and the next order starts the new
        // line.
        if (line_break_) out += '\n';
        line_break_ = false;
    }
};

inline const std::vector<std::string> SURNAMES = {"김", "이", "박", "최", "정", "강", "조", "윤", "장",   "임",
                                                  "한", "오", "서", "신", "권", "황", "안", "송", "남궁", "선우"};
inline const std::vector<std::string> GIVEN = {"민준", "서연", "도윤", "하은", "지호", "수아", "예준",
                                               "지우", "시우", "서윤", "주원", "하린", "건우", "지민",
                                               "현우", "채원", "유진", "은서", "태양", "다인"};
inline const std::vector<std::string> ITEMS = {"아메리카노",
                                               "카페라떼",
                                               "바닐라 라떼",
                                               "콜드브루",
                                               "녹차 프라푸치노",
                                               "딸기 생크림 케이크",
                                               "티라미수",
                                               "크루아상",
                                               "치즈 베이글",
                                               "젤라또 2스쿱",
                                               "두피 스케일링 케어 60분 코스",
                                               "프리미엄 젤네일 아트 (원컬러 + 글리터 포인트)",
                                               "남성 커트",
                                               "여성 커트 및 드라이",
                                               "디지털 펌 (기장 추가 별도)",
                                               "뿌리 염색",
                                               "속눈썹 연장 클래식 100모",
                                               "반려견 목욕 소형견",
                                               "Signature Hand Drip Coffee — Ethiopia Yirgacheffe",
                                               "Gift wrapping"};
inline const std::vector<std::string> OPTIONS = {
    "샷 추가",         "사이즈 업",   "시럽 추가",
    "두유 변경",       "포장",        "디카페인 원두로 변경 (원두 소진 시 대체)",
    "케이크 초 5개",   "메시지 카드", "기장 추가 (어깨 아래)",
    "영양 클리닉 추가"};
// Includes an empty memo, a line break and quotation marks, so the output contains escapes and
// blank text.
inline const std::vector<std::string> MEMOS = {"",
                                               "창가 자리 부탁드려요",
                                               "10분 정도 늦을 수 있습니다",
                                               "알레르기: 견과류",
                                               "주차 가능한지 확인 부탁드립니다.\n도착 전에 전화 주세요",
                                               "지난번과 같은 스타일로 해주세요",
                                               "생일 케이크 픽업 - 초 5개, 메시지 \"사랑해\" 부탁드려요",
                                               "Please call on arrival"};
// What customers add to memos: emoji, a sequence or two, a flag.
inline const std::vector<std::string> EMOJI_TAILS = {" 🎂🎉 ❤️", " 😀👍",   " 👨\u200D👩\u200D👧 생일 축하해요 🎂",
                                                     " 👍🏽🙏",    " 🇰🇷 🌸", " ☕️🍰"};
inline const std::vector<std::string> PAYMENT_MEMOS = {"",          "",          "일시불",   "3개월 할부",
                                                       "현장 결제", "쿠폰 사용", "잔액 후불"};
// Repeats act as weights: card fills three of the ten places, so about 30% of payments use it.
inline const std::vector<std::string> METHODS = {"card",  "card",   "card",     "cash", "prepaid",
                                                 "point", "ticket", "discount", "etc",  "voucher"};
inline const std::vector<std::string> STATUSES = {"created",   "confirmed", "confirmed", "completed",
                                                  "completed", "cancelled", "Confirmed"};
// Extra attributes: labels and a typical value of each, in pairs.
inline const std::vector<std::string> LABELS = {"차량번호",  "방문 인원",     "담당 디자이너",
                                                "요청 사항", "반려동물 이름", "Booking channel"};
// Must stay as long as LABELS and in the same order: write_order draws one index from the size of
// LABELS and uses it on both.
inline const std::vector<std::string> VALUES = {"12가 3456", "성인 2명, 어린이 1명", "지수 실장", "조용한 자리", "콩이",
                                                "Naver"};

// Meant for 0 to 99: 7 becomes "07" and 12 stays "12".
inline std::string two(long long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// With offset false the text ends without a zone, leaving the reader to choose one. Days stop at
// 28 so that the date exists in every month, and the fraction starts at 100 so that it has three
// digits without padding.
inline std::string timestamp(Random& r, bool offset) {
    std::string t = "2024-" + two(r.between(1, 12)) + "-" + two(r.between(1, 28)) + "T" + two(r.between(0, 23)) + ":" +
                    two(r.between(0, 59)) + ":" + two(r.between(0, 59));
    if (r.chance(50)) t += "." + std::to_string(r.between(100, 999));
    if (offset) t += r.chance(70) ? "+09:00" : "Z";
    return t;
}

// Leaves its object open so that the caller can add itemOptions before closing it; each call needs
// a matching close('}'). The subtotal is added to sum, which the caller carries through the whole
// order.
inline void write_line_item(Writer& w, Random& r, const std::vector<std::string>& names, long long& sum,
                            bool floating) {
    w.open('{');
    w.key("id");
    w.number(r.between(100000, 999999));
    w.key("name");
    w.text(r.pick(names));
    long long price = r.between(1, 90) * 500;
    long long quantity = r.chance(80) ? 1 : r.between(2, 5);
    w.key("price");
    // Only the written price gets the half. With price 3000 and quantity 2 the text is 3000.5,
    // while subtotal and sum use 6000, which keeps the totals whole numbers.
    if (floating) w.raw(std::to_string(price) + ".5");
    else w.number(price);
    w.key("quantity");
    w.number(quantity);
    w.key("subtotal");
    w.number(price * quantity);
    sum += price * quantity;
    w.key("sku");
    w.text("SKU-" + std::to_string(r.between(1000, 9999)));
}

inline void write_order(Writer& w, Random& r, std::size_t index, bool emoji_memos) {
    w.open('{');
    w.key("orderId");
    // Nine digits followed by sixteen make a 25-digit number, too large for 64 bits, so it is
    // joined as text and written raw. The other orders have a string id, ORD-20240000 for index 0.
    if (r.chance(70))
        w.raw(std::to_string(r.between(100000000, 999999999)) +
              std::to_string(r.between(1000000000000000, 9999999999999999)));
    else w.text("ORD-" + std::to_string(20240000 + index));
    w.key("orderNumber");
    w.number(static_cast<long long>(index) + 1);

    w.key("customer");
    w.open('{');
    w.key("name");
    w.text(r.pick(SURNAMES) + r.pick(GIVEN));
    w.key("phone");
    std::string phone = "010" + std::to_string(r.between(1000, 9999)) + std::to_string(r.between(1000, 9999));
    // The number always has 11 characters, so the cuts at 3 and 7 hold: 01012345678 becomes
    // 010-1234-5678.
    if (r.chance(40)) phone = phone.substr(0, 3) + "-" + phone.substr(3, 4) + "-" + phone.substr(7);
    w.text(phone);
    w.key("email");
    w.text("guest" + std::to_string(r.between(1, 99999)) + "@example.com");
    w.key("marketingConsent");
    w.raw(r.chance(50) ? "true" : "false");
    w.close('}');

    // Gives three cases: about 15% of orders lack the key, 13% hold null and 72% hold a time.
    if (r.chance(85)) {
        w.key("confirmedScheduleTimestamp");
        if (r.chance(85)) w.text(timestamp(r, true));
        else w.null();
    }
    w.key("createdAt");
    w.text(timestamp(r, r.chance(90)));
    w.key("updatedAt");
    w.text(timestamp(r, true));
    w.key("status");
    w.text(r.pick(STATUSES));

    w.key("orderLogs");
    w.open('[');
    for (long long i = 0, n = r.between(0, 5); i < n; ++i) {
        w.open('{');
        w.key("action");
        bool memo = r.chance(35);
        w.text(memo ? "memo" : r.chance(50) ? "status_changed" : "schedule_changed");
        w.key("memo");
        // Both branches make exactly one draw, and the tail comes from the position instead of
        // from r, so the emoji setting does not shift later values. For index 4 and i 3 the tail
        // is 7 % 6 = 1, the second one.
        if (memo) w.text(emoji_memos ? r.pick(MEMOS) + EMOJI_TAILS[(index + i) % EMOJI_TAILS.size()] : r.pick(MEMOS));
        else w.null();
        w.key("createdAt");
        w.text(timestamp(r, true));
        w.close('}');
    }
    w.close(']');

    long long total = 0;
    w.key("items");
    w.open('[');
    for (long long i = 0, n = r.between(1, 6); i < n; ++i) {
        bool floating = r.chance(3);
        write_line_item(w, r, ITEMS, total, floating);
        // The options list can be absent, empty or up to three long. Option subtotals go into the
        // same total, by their own quantity and not multiplied by the item's.
        if (r.chance(60)) {
            w.key("itemOptions");
            w.open('[');
            for (long long k = 0, m = r.between(0, 3); k < m; ++k) {
                write_line_item(w, r, OPTIONS, total, false);
                w.close('}');
            }
            w.close(']');
        }
        w.close('}');
    }
    w.close(']');
    w.key("total");
    w.number(total);

    if (r.chance(90)) {
        w.key("customerOrderPayments");
        w.open('[');
        long long left = total;
        for (long long i = 0, n = r.between(0, 3); i < n; ++i) {
            w.open('{');
            w.key("paymentMethod");
            w.text(r.pick(METHODS));
            if (r.chance(80)) {
                w.key("memo");
                if (r.chance(90)) w.text(r.pick(PAYMENT_MEMOS));
                else w.null();
            }
            // The last payment takes what is left, so the amounts add up to the total: of 10000,
            // draws of 4000 and 1000 leave 5000. A single payment covers everything, and with n at
            // 0 the array stays empty.
            long long amount = i + 1 == n ? left : r.between(0, left > 0 ? left : 0);
            left -= amount;
            w.key("amount");
            w.number(amount);
            w.key("paidAt");
            w.text(timestamp(r, true));
            w.close('}');
        }
        w.close(']');
    }

    w.key("shop");
    w.open('{');
    w.key("shopUid");
    if (r.chance(80)) w.text("shop-" + std::to_string(r.between(1, 40)));
    else w.number(r.between(1, 40));
    w.key("name");
    w.text("카페 " + r.pick(GIVEN));
    w.close('}');

    // Selects a case and is not the array's length, which is at most two. 0 writes no key; 1 a
    // single filled attachment; 2 ends in a null attachment; 3 ends in one whose attributes are
    // null; 4 to 9 end in a filled one.
    const int attachments = static_cast<int>(r.between(0, 9));
    if (attachments > 0) {
        w.key("orderAttachments");
        w.open('[');
        if (attachments > 1) {
            // Earlier attachments are never read; the last one decides.
            w.open('{');
            w.key("additionalAttributes");
            w.text("[]");
            w.close('}');
        }
        if (attachments == 2) {
            w.null();
        } else {
            w.open('{');
            w.key("additionalAttributes");
            if (attachments == 3) {
                w.null();
            } else {
                // A Writer of its own, as the attributes are a separate JSON document with its own
                // comma state.
                Writer inner;
                inner.open('[');
                for (long long i = 0, n = r.between(1, 4); i < n; ++i) {
                    const auto which =
                        static_cast<std::size_t>(r.between(0, static_cast<long long>(LABELS.size()) - 1));
                    inner.open('{');
                    inner.key("label");
                    inner.text(LABELS[which]);
                    inner.key("value");
                    if (which == 1 && r.chance(50)) inner.number(r.between(1, 12));
                    else inner.text(VALUES[which]);
                    inner.close('}');
                }
                inner.close(']');
                // Written as a string, so its quotes are escaped and a reader has to parse the
                // value a second time to reach the labels.
                w.text(inner.out);
            }
            w.close('}');
        }
        w.close(']');
    }
    w.close('}');
}

}  // namespace detail

// `count` orders as one export file (a JSON array), from `seed`. With
// `emoji_memos` every order memo ends in emoji; the orders are otherwise the
// same.
inline std::string generate_orders_json(std::size_t count, std::uint64_t seed = 1, bool emoji_memos = false) {
    Random r(seed);
    detail::Writer w;
    w.open('[');
    for (std::size_t i = 0; i < count; ++i) {
        w.line_break();
        detail::write_order(w, r, i, emoji_memos);
    }
    // Appended directly because no element follows; line_break() would wait for one. With count 0
    // the result is still a valid empty array.
    w.out += '\n';
    w.close(']');
    w.out += '\n';
    // A returned member is not moved implicitly, so without std::move the whole export would be
    // copied.
    return std::move(w.out);
}

}  // namespace tallyslip::bench
