// Batch printing: a range of the orders of one export file, each rendered
// into a receipt PNG in the save directory and, unless images only, printed.

#include <atomic>
#include <csignal>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tallyslip/system/atomic_file.hpp"
#include "tallyslip/batch_printing.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printer/print.hpp"
#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/receipt_blocks.hpp"
#include "tallyslip/image/renderer.hpp"
#include "tallyslip/printer/transport.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip {
namespace {

// Every receipt allocates and frees the same few megabytes of pixels. Left
// to its defaults, glibc maps large blocks afresh and hands freed memory at
// the top of the heap back to the system, so each receipt faults its pages
// in again, which on a virtual machine costs more than drawing them. For the
// length of a batch freed memory stays in the process for the next receipt;
// afterwards it is given back.
class BatchMemory {
public:
    BatchMemory() {
#if defined(__GLIBC__)
        ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
        ::mallopt(M_TRIM_THRESHOLD, kKeptFree);
#endif
    }
    ~BatchMemory() {
#if defined(__GLIBC__)
        ::mallopt(M_MMAP_THRESHOLD, kDefaultMmapThreshold);
        ::mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold);
        ::malloc_trim(0);
#endif
    }
    BatchMemory(const BatchMemory&) = delete;
    BatchMemory& operator=(const BatchMemory&) = delete;

private:
    static constexpr int kLargeBlock = 32 << 20;  // blocks below come from the heap
    static constexpr int kKeptFree = 64 << 20;    // free heap kept at most
    static constexpr int kDefaultMmapThreshold = 128 << 10;
    static constexpr int kDefaultTrimThreshold = 128 << 10;
};

// The receipt the running batch is at, for stop_batch_on_signal: receipt k
// of n, order `place` in the file (0 when no batch runs).
std::atomic<std::size_t> g_receipt{0}, g_receipts{0}, g_place{0};

struct BatchPositionReset {
    ~BatchPositionReset() {
        g_receipt = 0;
        g_receipts = 0;
        g_place = 0;
    }
};

std::string signal_name(int signal_number) {
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal_number);
    }
}

}  // namespace

void stop_batch_on_signal(int signal_number) noexcept {
    abort_open_printer_connections();
    const std::size_t k = g_receipt, n = g_receipts, place = g_place;
    try {
        if (k == 0) {
            print_logger().error("Interrupted by " + signal_name(signal_number) + " outside a batch of receipts");
        } else {
            print_logger().error("Batch interrupted by " + signal_name(signal_number) + " during receipt " +
                                 std::to_string(k) + " of " + std::to_string(n) + " (order " + std::to_string(place) +
                                 " in the file); that receipt is incomplete and the rest were not printed");
        }
    } catch (...) {
        // The log is out of reach; the clean-up below matters more.
    }
    remove_pending_temporary_files();
    remove_working_folder_for_good();
}

BatchOrderError::BatchOrderError(std::size_t place, std::size_t receipt, std::exception_ptr cause)
    : std::runtime_error("order " + std::to_string(place) + " in the file (receipt " + std::to_string(receipt) +
                         "): " + failure_message(cause)),
      place_(place),
      receipt_(receipt),
      cause_(std::move(cause)) {}

BatchRange batch_range(std::size_t count, std::optional<long long> order_number_from,
                       std::optional<long long> order_number_to) {
    const long long n = static_cast<long long>(count);
    // Python-style positions: negative ones count from the end, and anything
    // beyond either end stands at that end.
    auto bring_into_range = [n](long long position) {
        if (position < 0) {
            position += n;
            if (position < 0) position = 0;
        }
        return position > n ? n : position;
    };
    const long long start = bring_into_range(order_number_from.value_or(0));
    const long long end = bring_into_range(order_number_to.value_or(n));
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end > start ? end : start)};
}

void check_save_folder(const std::string& save_to) {
    const std::string where =
        "cannot save receipts in " + (save_to.empty() ? std::string("the working directory") : save_to);
    const std::string folder = save_to.empty() ? std::string(".") : save_to;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), where);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(where + ": not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0) throw std::system_error(errno, std::generic_category(), where);
}

BatchResult print_order(const Value& order, const std::string& save_to, bool image_only,
                        std::optional<long long> order_number_from, std::optional<long long> order_number_to,
                        const BatchProgress& progress) {
    if (!order.is_array()) {
        throw std::invalid_argument(std::string("the export file holds ") + describe_type(order) +
                                    ", not a list of orders");
    }
    const Array& orders = order.as_array();
    const BatchRange range = batch_range(orders.size(), order_number_from, order_number_to);
    const std::size_t selected = range.end - range.begin;
    BatchResult result;
    if (selected == 0) return result;
    check_save_folder(save_to);

    const BatchMemory memory;
    const BatchPositionReset position_reset;
    g_receipts = selected;
    for (std::size_t k = 1; k <= selected; ++k) {
        const std::size_t index = range.begin + k - 1;
        g_place = index + 1;
        g_receipt = k;
        if (progress) progress(k, selected);
        // Only what comes of the order itself is blamed on it.
        std::vector<Block> blocks;
        std::string image;
        try {
            blocks = order_to_blocks(orders[index], static_cast<long long>(k));
        } catch (...) {
            throw BatchOrderError(index + 1, k, std::current_exception());
        }
        try {
            image = create_full_image(blocks, (std::filesystem::path(save_to) / (std::to_string(k) + ".png")).string());
        } catch (const std::length_error&) {
            // Too much to print: a receipt past the paper bound, a QR link
            // too long for any code.
            throw BatchOrderError(index + 1, k, std::current_exception());
        }
        ++result.receipts;
        if (image_only) continue;
        const std::string receipt = receipt_label(static_cast<long long>(k), orders[index]);
        if (!print_image(image, receipt)) {
            ++result.not_printed;
            result.not_printed_receipts.push_back(receipt);
        }
    }
    return result;
}

}  // namespace tallyslip
