#pragma once

// A Print run of the main window as the printing worker sees it: its
// receipts are queued together, each with the number the run gave it, and
// the worker renders, previews and prints them one at a time among the
// other prints of the process (live orders, reprints), in the order asked.
//
// As before the queue, an order of which no receipt can be made ends the
// run there: the receipts before it have printed, those after it are not
// made (each is marked unprintable, naming the receipt the run stopped at).

#include <QPointer>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/preview_image.hpp"
#include "tallyslip/printing_worker.hpp"

namespace tallyslip::gui {

class App;

class PrintRun : public ReceiptJob {
public:
    // `receipts`: how many the run queues; `app` shows the previews.
    PrintRun(App* app, std::size_t receipts);
    ~PrintRun() override;

    long long next_number() override;
    void number_taken(long long number) override;
    RenderedReceipt render(const QueuedOrder& order, long long number) override;
    void printing(const QueuedOrder& order, long long number, const RenderedReceipt& receipt) override;
    void printed(const QueuedOrder& order, long long number) override;
    void unprintable(const QueuedOrder& order, const std::exception_ptr& failure) override;

    std::size_t receipts() const { return receipts_; }
    // Neither printed nor given up as unprintable yet.
    std::size_t not_printed() const;

private:
    void finish_one();

    QPointer<App> app_;
    const std::size_t receipts_;
    const std::string prefix_;  // of its receipt files
    const int max_image_height_;
    std::atomic<std::size_t> finished_{0};
    std::mutex mutex_;
    std::optional<std::string> stopped_at_;  // the receipt that could not be made
};

}  // namespace tallyslip::gui
