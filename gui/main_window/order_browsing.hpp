#pragma once

// The arithmetic of Next, Prev and Print over a list of `count` orders, apart
// from the widgets. Positions count from 0, the numbers shown to the
// operator from 1; a position below 0 counts from the end of the list.

#include <cstddef>
#include <optional>
#include <string>

#include "tallyslip/main.hpp"

namespace tallyslip::gui {

// A field's text read as a whole number: an optional sign and decimal
// digits, with white space around them allowed. Throws std::invalid_argument
// naming the text otherwise.
long long read_whole_number(const std::string& text);

// One order to preview: its position in the list and the number its receipt
// carries, which is also the new From.
struct Step {
    std::size_t position;
    long long number;
};

// Next from From = n: nothing when n >= count; else the order at position n
// (from the end when negative) with number n + 1. Throws std::out_of_range
// when that position still lies outside the list.
std::optional<Step> next_step(long long n, std::size_t count);

// Prev from From = n: nothing when n <= 1; else the order at position n - 2
// with number n - 1. Throws std::out_of_range past the end of the list.
std::optional<Step> prev_step(long long n, std::size_t count);

// Print from a to b: the orders numbered a to b, positions a - 1 up to, not
// including, b, as a list slice (negative positions from the end, positions
// beyond either end standing at it). The k-th of the run (from 0) carries
// the number a + k.
BatchRange print_range(long long a, long long b, std::size_t count);

}  // namespace tallyslip::gui
