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

// A message from the order relay, as the live dialog reads it: the JSON
// envelope and its chat filter (chat_data), the data line it logs
// (ascii_json_text, which must read back as the same value), the order text
// it queues (which then goes through check_order_file's checks), and the
// auth-request text made from a text of the message. A refused message gives
// the error the dialog logs, never a value.
void check_relay_message(std::span<const std::uint8_t> bytes);

// The body of the token endpoint's answer, as the sign-in reads it
// (read_token_response), then its ID token (id_token_claims, parse_jwt):
// a refusal never quotes the answer, a token that cannot be decoded is
// logged once, and a token made again from what was decoded decodes to the
// same claims.
void check_token_response(std::span<const std::uint8_t> bytes);

// The query string of the browser's return to the callback listener, read
// by the listener's HTTP server and then read_sign_in_return: a repeated
// state counts as none, and values written with the sign-in's url_encode
// come back as they were.
void check_callback_query(std::span<const std::uint8_t> bytes);

}  // namespace tallyslip::fuzz
