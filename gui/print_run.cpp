#include "gui/print_run.hpp"

#include <QCoreApplication>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "gui/app.hpp"
#include "gui/gui_logger.hpp"
#include "gui/live/event_loop_call.hpp"
#include "gui/receipt_render.hpp"
#include "gui/window_size.hpp"
#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/system/working_folder.hpp"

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
      // A file of the run's own: the worker reads it after the render lock
      // is let go, while the window may render its preview to the default.
      image_((std::filesystem::path(working_folder()) / ("print-run-" + std::to_string(++g_runs) + ".png")).string()),
      max_image_height_(app ? app->max_image_height() : MAX_IMAGE_HEIGHT) {}

PrintRun::~PrintRun() {
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
}

// Every order of a run is queued with its number.
long long PrintRun::next_number() { throw std::logic_error("an order of a print run was queued without its number"); }
void PrintRun::number_taken(long long) {}

std::string PrintRun::render(const QueuedOrder& order, long long number) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_at_) throw RunStoppedError("not made: the print run stopped at " + *stopped_at_);
    }
    const Value parsed = parse_json(order.order_json);
    preview_ = PreparedPreview{};
    try {
        with_rendered_receipt(
            parsed, number, [&](const std::string& path) { preview_ = prepare_preview_image(path, max_image_height_); },
            image_);
    } catch (...) {
        std::lock_guard lock(mutex_);
        stopped_at_ = receipt_label(number, parsed);
        throw;
    }
    return image_;
}

void PrintRun::printing(const QueuedOrder&, long long number, const std::string&) {
    try {
        const QPointer<App> app = app_;
        run_on_event_loop(QPointer<QObject>(app.data()), "show the preview", [&] {
            if (!app) throw WidgetGoneError("cannot show the preview: the main window has been closed");
            app->show_prepared_preview(preview_);
            // Drawn before the printer holds the worker.
            QCoreApplication::processEvents();
        });
    } catch (const WidgetGoneError& e) {
        gui_logger().info(e.what());
    }
    gui_logger().info("Printing order " + std::to_string(number) + "...");
}

void PrintRun::printed(const QueuedOrder&, long long) { finish_one(); }

void PrintRun::unprintable(const QueuedOrder&, const std::exception_ptr& failure) {
    gui_logger().error(failure_message(failure), failure);
    finish_one();
}

void PrintRun::finish_one() {
    // The run's file goes with its last receipt.
    if (++finished_ == receipts_) {
        std::error_code ignored;
        std::filesystem::remove(image_, ignored);
    }
}

std::size_t PrintRun::not_printed() const { return receipts_ - std::min(receipts_, finished_.load()); }

}  // namespace tallyslip::gui
