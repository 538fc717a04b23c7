#pragma once

// From an Order export file to the Receipt blocks of one order.

#include <string>
#include <vector>

#include "tallyslip/block.hpp"
#include "tallyslip/order_decoder.hpp"
#include "tallyslip/value.hpp"

namespace tallyslip {

// Reads an Order export file (UTF-8 JSON, any file name) and returns the
// parsed document, normally the array of Orders; its shape is not tested.
// Throws std::system_error when the file cannot be read, Utf8Error for bytes
// that are not UTF-8, JsonParseError for text that is not one JSON document
// (a byte-order mark included).
Value load_order_file(const std::string& file);

// The receipt text of one Order: lines joined by line feeds, none at the end.
// Throws OrderError naming the missing key or the fault.
std::string decode_order(const Value& order);

// The Receipt blocks of one Order with sequence number `order_no`: head,
// body, extra attributes (unless absent), QR, number and footer. Reads the
// Order and TEMP_PATH; writes nothing. Throws OrderError.
std::vector<Block> order_to_blocks(const Value& order, long long order_no);

}  // namespace tallyslip

// ---- Batch printing of the command-line program (main_batch.cpp) ----

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tallyslip {

// Called before each receipt of a batch with its number k and the count n.
using BatchProgress = std::function<void(std::size_t k, std::size_t n)>;

// Positions [begin, end) of the orders a batch takes out of `count`: absent
// means 0 and `count`; negative positions count from the end; anything
// beyond either end stands at it; end never lies before begin.
struct BatchRange {
    std::size_t begin;
    std::size_t end;
};
BatchRange batch_range(std::size_t count, std::optional<long long> order_number_from,
                       std::optional<long long> order_number_to);

// A batch stopped at one order: "order <place> in the file (receipt <k>):
// <fault>", place counted from 1 in the export file.
class BatchOrderError : public std::runtime_error {
public:
    BatchOrderError(std::size_t place, std::size_t receipt, std::exception_ptr cause);
    std::size_t place() const { return place_; }
    std::size_t receipt() const { return receipt_; }
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::size_t place_, receipt_;
    std::exception_ptr cause_;
};

// Renders the selected orders as receipts 1, 2, ... into save_to/<k>.png and,
// unless image_only, prints each before rendering the next. `order` is the
// list of orders from load_order_file (anything else: std::invalid_argument).
// The first failing order ends the batch with BatchOrderError; printing
// failures are logged by print_image and do not.
void print_order(const Value& order, const std::string& save_to, bool image_only = false,
                 std::optional<long long> order_number_from = std::nullopt,
                 std::optional<long long> order_number_to = std::nullopt,
                 const BatchProgress& progress = {});

}  // namespace tallyslip
