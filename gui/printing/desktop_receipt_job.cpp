#include "gui/printing/desktop_receipt_job.hpp"

#include <algorithm>
#include <stdexcept>

#include "gui/common/gui_logger.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/printing/receipt_render.hpp"
#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/order/value.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {
namespace {

// A receipt of a Print run after the one that could not be made.
class RunStoppedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string file_prefix(const ReceiptSource& source) {
    switch (source.from) {
    case ReceiptFrom::live: return "live-order-" + std::to_string(source.id);
    case ReceiptFrom::print_run: return "print-run-" + std::to_string(source.id);
    case ReceiptFrom::queued: break;
    }
    return "queued-order";
}

}  // namespace

std::string printing_text(long long order_number) { return "Printing order " + std::to_string(order_number) + "..."; }

DesktopReceiptJob::DesktopReceiptJob(QPointer<DesktopPrinting> printing, ReceiptSource source,
                                     std::optional<int> preview_height, std::size_t receipts)
    : printing_(std::move(printing)),
      source_(source),
      preview_height_(preview_height),
      receipts_(receipts),
      // Files of the source's own: the main window renders its preview to
      // the default file, and another order may be printing from its file.
      prefix_(file_prefix(source)) {}

// Every order of a Print run is queued with its number.
NumberSeries* DesktopReceiptJob::numbers() { return source_.from == ReceiptFrom::print_run ? nullptr : &numbers_; }

RenderedReceipt DesktopReceiptJob::render(const QueuedOrder& order, long long number) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_at_) throw RunStoppedError("not made: the print run stopped at " + *stopped_at_);
    }
    RenderedReceipt receipt{queued_receipt_file(prefix_, order.id)};
    std::optional<PreparedPreview> preview;
    // The preview is scaled here, off the event loop, which only puts it on screen.
    with_rendered_receipt(
        parse_json(order.order_json), number,
        [&](const std::string& path) {
            if (preview_height_) preview = scale_preview_image(path, *preview_height_);
        },
        receipt.image);
    if (preview) {
        std::lock_guard lock(mutex_);
        previews_[{order.id, number}] = std::move(*preview);
    }
    return receipt;
}

void DesktopReceiptJob::printing(const QueuedOrder& order, long long number, const RenderedReceipt&) {
    std::optional<PreparedPreview> preview;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = previews_.find({order.id, number}); it != previews_.end()) {
            preview = it->second;
            previews_.erase(it);
        }
    }
    if (printing_) printing_->tell_printing(source_, order.id, number, std::move(preview));
    gui_logger().info(printing_text(number));
}

void DesktopReceiptJob::printed(const QueuedOrder& order, long long number) {
    ++finished_;
    if (printing_) printing_->tell_printed(source_, order.id, number);
}

void DesktopReceiptJob::unprintable(const QueuedOrder& order, const std::exception_ptr& failure) {
    if (source_.from == ReceiptFrom::print_run) {
        {
            // Only here, at the order's turn: a render may come ahead of it,
            // while the receipt before is still printing and may need
            // rendering again.
            std::lock_guard lock(mutex_);
            if (!stopped_at_) stopped_at_ = receipt_label(order.receipt_number.value_or(0), order.order_json);
        }
        gui_logger().error(failure_message(failure), failure);
    } else {
        gui_logger().info(failure_message(failure), failure);
    }
    ++finished_;
    if (printing_) printing_->tell_unprintable(source_, order.id, failure_message(failure));
}

std::size_t DesktopReceiptJob::not_printed() const { return receipts_ - std::min(receipts_, finished_.load()); }

}  // namespace tallyslip::gui
