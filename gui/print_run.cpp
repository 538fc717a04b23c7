#include "gui/print_run.hpp"

#include <stdexcept>

#include "gui/app.hpp"
#include "gui/gui_logger.hpp"
#include "gui/live/event_loop_call.hpp"
#include "gui/receipt_render.hpp"
#include "gui/window_size.hpp"
#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/system/log.hpp"

namespace tallyslip::gui {
namespace {

std::atomic<int> g_runs{0};

// A receipt of a run after the one that could not be made.
class RunStoppedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

PrintRun::PrintRun(App* app, std::size_t receipts)
    : app_(app),
      receipts_(receipts),
      // Files of the run's own: the window may render its preview to the
      // default file meanwhile.
      prefix_("print-run-" + std::to_string(++g_runs)),
      max_image_height_(app ? app->max_image_height() : MAX_IMAGE_HEIGHT) {}

PrintRun::~PrintRun() = default;

// Every order of a run is queued with its number.
long long PrintRun::next_number() { throw std::logic_error("an order of a print run was queued without its number"); }
void PrintRun::number_taken(long long) {}

RenderedReceipt PrintRun::render(const QueuedOrder& order, long long number) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_at_) throw RunStoppedError("not made: the print run stopped at " + *stopped_at_);
    }
    RenderedReceipt receipt{queued_receipt_file(prefix_, order.id), {}};
    with_rendered_receipt(
        parse_json(order.order_json), number,
        [&](const std::string& path) { receipt.shown = scale_preview_image(path, max_image_height_); },
        receipt.image);
    return receipt;
}

void PrintRun::printing(const QueuedOrder&, long long number, const RenderedReceipt& receipt) {
    if (const auto* preview = std::any_cast<PreparedPreview>(&receipt.shown)) {
        // Shown without waiting for the event loop, in order.
        const QPointer<App> app = app_;
        post_to_event_loop(QPointer<QObject>(app.data()), "show the preview", [app, preview = *preview] {
            write_preview_image(preview);
            app->show_prepared_preview(preview);
        });
    }
    gui_logger().info("Printing order " + std::to_string(number) + "...");
}

void PrintRun::printed(const QueuedOrder&, long long) { finish_one(); }

void PrintRun::unprintable(const QueuedOrder& order, const std::exception_ptr& failure) {
    {
        // Only here, at the order's turn: a render may come ahead of it,
        // while the receipt before is still printing and may need
        // rendering again.
        std::lock_guard lock(mutex_);
        if (!stopped_at_) stopped_at_ = receipt_label(order.receipt_number.value_or(0), order.order_json);
    }
    gui_logger().error(failure_message(failure), failure);
    finish_one();
}

void PrintRun::finish_one() { ++finished_; }

std::size_t PrintRun::not_printed() const { return receipts_ - std::min(receipts_, finished_.load()); }

}  // namespace tallyslip::gui
