#pragma once

#include <QMainWindow>
#include <QPixmap>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/main_window/status_line.hpp"
#include "gui/printing/earlier_orders.hpp"
#include "tallyslip/order/value.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tallyslip {}

namespace tallyslip::gui {

class FileDropZone;
class DesktopReceiptJob;
struct PreparedPreview;
class ImagePreviewFrame;

// The main window: opens an export file, previews one receipt at a time,
// steps through the orders and prints a chosen range. Everything here runs
// on the event-loop thread.
class App : public QMainWindow {
    Q_OBJECT
public:
    // `screen_height`: the screen's height in pixels; read from the primary
    // screen when not given.
    explicit App(std::optional<int> screen_height = std::nullopt, QWidget* parent = nullptr);
    ~App() override;

    void create_widgets();

    // Scales the PNG at `image_path` to the preview width (390) and shows it
    // as the one label of the preview area; the scaled copy is preview.png in
    // the desktop temporary directory.
    void show_preview_image(const std::string& image_path);
    // The second half of show_preview_image, for a preview made on another
    // thread (prepare_preview_image): shows it as the one label.
    void show_prepared_preview(PreparedPreview prepared);

    // Opens an export file: error boxes for a wrong extension, a file that
    // cannot be read, bad JSON and a first order that cannot be rendered.
    void receive_file(const std::string& file);

    // The actions of Next, Prev and Print. They catch nothing: a failure
    // (a field that is not a whole number, a position that names no order,
    // an order that cannot be rendered, a queue that cannot be opened) ends
    // the action where it arises. The buttons report it on the error output
    // and the window goes on. Print queues the run's receipts for the
    // printing worker (DesktopPrinting::print_run) and returns.
    void next();
    void prev();
    void print();

    // Destroys the main window; the event loop, and the program, then end.
    void quit();
    // At the program's end, once printing has stopped: says in the log how
    // many receipts of each Print run were not printed.
    void report_unfinished_print_runs() const;

    // After the window first shows: offers to print the orders an earlier
    // run left unprinted, and shows where printing stands.
    void start_order_queue();
    // The status line at the window's foot: the printer and the queue, and
    // the live connection while a live dialog is open (none: no dialog).
    void show_printing_status(const PrintingStatus& status);
    void show_connection(std::optional<std::string> connection);
    QLabel* printing_status_label() const { return printing_status_; }

    int max_height() const { return max_height_; }
    int max_image_height() const { return max_image_height_; }
    // The loaded orders: the value parsed from the last export file whose
    // text was JSON; absent until then.
    const Value* orders() const { return orders_.get(); }

    FileDropZone* drop_zone() const { return drop_zone_; }
    ImagePreviewFrame* imageframe() const { return imageframe_; }
    QLineEdit* from_entry() const { return from_entry_; }
    QLineEdit* to_entry() const { return to_entry_; }
    QPushButton* prev_button() const { return prev_button_; }
    QPushButton* next_button() const { return next_button_; }
    QPushButton* print_button() const { return print_button_; }
    // The label of the preview area: the placeholder or the last preview.
    QLabel* image_label() const { return image_label_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The program ends with the main window, whatever other windows (the
    // live-order dialog) are still open.
    void closeEvent(QCloseEvent* event) override;

private:
    void on_resize(QResizeEvent* event);
    void show_status();
    // Builds, logs and previews the receipt at `position` with `number`.
    void preview_order(std::size_t position, long long number);
    // The loaded list; empty before any file. Throws when the loaded value
    // is not a list.
    std::size_t order_count() const;
    // Runs a button's action; its failure goes to the error output.
    void run_action(const char* name, void (App::*action)());

    int max_height_ = 0;
    int max_image_height_ = 0;
    std::shared_ptr<const Value> orders_;
    // The Print runs that may still have receipts to print.
    std::vector<std::shared_ptr<DesktopReceiptJob>> print_runs_;
    QPixmap current_preview_;
    EarlierOrdersOffer earlier_orders_;
    DesktopStatus status_;

    FileDropZone* drop_zone_ = nullptr;
    ImagePreviewFrame* imageframe_ = nullptr;
    QLineEdit* from_entry_ = nullptr;
    QLineEdit* to_entry_ = nullptr;
    QPushButton* prev_button_ = nullptr;
    QPushButton* next_button_ = nullptr;
    QPushButton* print_button_ = nullptr;
    QLabel* image_label_ = nullptr;
    QLabel* printing_status_ = nullptr;
};

}  // namespace tallyslip::gui
