#pragma once

// Reading an Order export file.

#include <string>

#include "tallyslip/order/value.hpp"

namespace tallyslip {

// Reads an Order export file (UTF-8 JSON, any file name) and returns the
// parsed document, normally the array of Orders; its shape is not tested.
// Throws std::system_error when the file cannot be read, Utf8Error for bytes
// that are not UTF-8, JsonParseError for text that is not one JSON document
// (a byte-order mark included).
Value load_order_file(const std::string& file);

}  // namespace tallyslip
