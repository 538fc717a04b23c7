/*
 * Holds the arithmetic of stepping through and printing orders, apart from any widget. Users see
 * numbers from 1 and the list is indexed from 0, and the conversions are made here.
 */
#include "gui/main_window/order_browsing.hpp"

#include <stdexcept>

#include "cmdline/option_table.hpp"

namespace tallyslip::gui {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::out_of_range no_order(long long position, std::size_t count) {
    return std::out_of_range("no order at position " + std::to_string(position) + " of " + std::to_string(count));
}

}  // namespace

long long read_whole_number(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    // Surrounding whitespace is cut, so " 12 " reads as 12; the error quotes the text untrimmed.
    auto value = cmdline::parse_integer(text.substr(begin, end - begin));
    if (!value) throw std::invalid_argument("not a whole number: '" + text + "'");
    return *value;
}

// The number n of the current receipt is also the zero-based position of the next. A negative n
// counts from the end: with 3 orders, -1 gives position 2, and -4 throws.
std::optional<Step> next_step(long long n, std::size_t count) {
    const long long c = static_cast<long long>(count);
    if (n >= c) return std::nullopt;
    const long long position = n < 0 ? n + c : n;
    if (position < 0) throw no_order(n, count);
    return Step{static_cast<std::size_t>(position), n + 1};
}

// With 3 orders, n = 3 gives position 1 and number 2, while n = 9 asks for position 7 and throws.
std::optional<Step> prev_step(long long n, std::size_t count) {
    if (n <= 1) return std::nullopt;
    const long long position = n - 2;
    if (position >= static_cast<long long>(count)) throw no_order(position, count);
    return Step{static_cast<std::size_t>(position), n - 1};
}

// Only a is shifted, as the end is exclusive: 2 to 4 becomes 1 up to 4.
BatchRange print_range(long long a, long long b, std::size_t count) { return batch_range(count, a - 1, b); }

}  // namespace tallyslip::gui
