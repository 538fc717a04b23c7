#pragma once

// The one receipt job of the desktop program, for every source of
// receipts: a live dialog's orders (numbered 1, 2, 3 ... per dialog), a
// Print run's (queued with the numbers the run gave them; an order of which
// no receipt can be made ends the run there) and the orders queued by no one
// of this process (an earlier run's, reprints: numbered on after their run).
// It renders each receipt into a file of the order's own, makes the preview
// the main window shows, and tells DesktopPrinting what happens, which tells
// the windows.

#include <QPointer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/common/preview_image.hpp"
#include "tallyslip/printing_worker.hpp"

namespace tallyslip::gui {

class DesktopPrinting;

enum class ReceiptFrom { live, print_run, queued };

// Who sent a receipt's order: `id` tells one live dialog, or one Print run,
// from another.
struct ReceiptSource {
    ReceiptFrom from = ReceiptFrom::queued;
    int id = 0;
    friend bool operator==(const ReceiptSource&, const ReceiptSource&) = default;
};

class DesktopReceiptJob : public ReceiptJob {
public:
    // `preview_height`: the main window's bound for a preview; none for a
    // source whose receipts are not previewed. `receipts`: a Print run's count.
    DesktopReceiptJob(QPointer<DesktopPrinting> printing, ReceiptSource source, std::optional<int> preview_height,
                      std::size_t receipts = 0);

    ReceiptSource source() const { return source_; }

    NumberSeries* numbers() override;
    RenderedReceipt render(const QueuedOrder& order, long long number) override;
    void printing(const QueuedOrder& order, long long number, const RenderedReceipt& receipt) override;
    void printed(const QueuedOrder& order, long long number) override;
    void unprintable(const QueuedOrder& order, const std::exception_ptr& failure) override;

    // A Print run's receipts: how many it queued, and how many are neither
    // printed nor given up as unprintable yet.
    std::size_t receipts() const { return receipts_; }
    std::size_t not_printed() const;

private:
    const QPointer<DesktopPrinting> printing_;
    const ReceiptSource source_;
    const std::optional<int> preview_height_;
    const std::size_t receipts_;
    const std::string prefix_;  // of its receipt files
    NumberSeries numbers_;
    std::atomic<std::size_t> finished_{0};
    std::mutex mutex_;
    // Made with each render, for the order's turn at the printer.
    std::map<std::pair<std::int64_t, long long>, PreparedPreview> previews_;
    std::optional<std::string> stopped_at_;  // a Print run: the receipt that could not be made
};

// "Printing order <n>..."
std::string printing_text(long long order_number);

}  // namespace tallyslip::gui
