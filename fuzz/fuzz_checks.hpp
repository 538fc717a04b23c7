#pragma once

// The checks behind each fuzzer, shared with the unit test that replays the
// inputs the fuzzers once found. Each check feeds one input through the same
// entry point the programs use and verifies what must hold for any input.
// Documented failures of the input (a parse error, an order that cannot
// become a receipt) are the expected outcome and return quietly; a broken
// promise throws FuzzFinding; any other exception is left to escape, because
// it is a finding too.

#include <cstdint>
#include <span>
#include <stdexcept>

namespace tallyslip::fuzz {

class FuzzFinding : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The bytes of an Order export file, read as load_order_file reads them; then
// order_to_blocks of every order (of the document itself when it is not an
// array, as a live order arrives).
void check_order_file(std::span<const std::uint8_t> bytes);

// The text of a Settings file; what is read must be written back in a form
// that reads as the same store with the same values.
void check_settings_text(std::span<const std::uint8_t> bytes);

// A stream of bytes sent to the virtual printer; the reader must report the
// same commands whether the stream arrives whole, in pieces or byte by byte.
void check_escpos_stream(std::span<const std::uint8_t> bytes);

}  // namespace tallyslip::fuzz
