#pragma once

// Batch printing of the command-line program: a range of the orders of one
// export file, each rendered into a receipt PNG and, unless images only,
// printed.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallyslip/order/value.hpp"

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

// What a batch did: how many receipts it made and how many of them did not
// print (each failure is in the log).
struct BatchResult {
    std::size_t receipts = 0;
    std::size_t not_printed = 0;
    // The receipts that did not print, as receipt_label names them.
    std::vector<std::string> not_printed_receipts;
};

// Makes sure `save_to` is a folder this process can write into, else throws
// std::runtime_error naming it and the reason.
void check_save_folder(const std::string& save_to);

// Renders the selected orders as receipts 1, 2, ... into save_to/<k>.png and,
// unless image_only, prints each before rendering the next. `order` is the
// list of orders from load_order_file (anything else: std::invalid_argument).
// The save folder is checked (check_save_folder) before the first receipt.
// An order whose receipt cannot be made (its content, or a receipt taller
// than the paper bound) ends the batch with BatchOrderError; faults that are
// not the order's (the save folder, the printer settings, a band that
// cannot be written) end it with their own error. Printing failures are
// logged by print_image and counted, and do not end it.
BatchResult print_order(const Value& order, const std::string& save_to, bool image_only = false,
                        std::optional<long long> order_number_from = std::nullopt,
                        std::optional<long long> order_number_to = std::nullopt, const BatchProgress& progress = {});

// Ends the process's work on the signal `signal_number` (SIGINT, SIGTERM)
// from a thread other than the one printing: aborts the open printer
// connections so that nothing queued prints, writes which receipt of the
// running batch was cut short to tallyslip.print, and removes the temporary
// files (writes under way, the working folder). The caller then ends the
// process without returning to the batch.
void stop_batch_on_signal(int signal_number) noexcept;

}  // namespace tallyslip
