/*
 * Builds the main window and ties its controls to the loaded order list and the printing service.
 * An opened file is parsed into orders_, which the preview, Prev, Next and Print steps then read;
 * the From field doubles as the browsing position. Receipts reach the preview area either rendered
 * here or ready-made from the printing service, and both ways end in show_prepared_preview.
 * Printing only queues texts, and print_runs_ keeps the runs for the tally at exit. Status changes
 * are merged into status_ and drawn as one line.
 */
#include "gui/main_window/app.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "gui/common/button_action.hpp"
#include "gui/common/desktop_temp.hpp"
#include "gui/common/dialogs.hpp"
#include "gui/main_window/file_drop_zone.hpp"
#include "gui/main_window/file_menu.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/main_window/image_preview_frame.hpp"
#include "gui/main_window/status_line.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/main_window/order_browsing.hpp"
#include "gui/common/preview_image.hpp"
#include "gui/main_window/preview_zone_image.hpp"
#include "gui/common/qt_text.hpp"
#include "gui/printing/receipt_render.hpp"
#include "gui/common/window_size.hpp"
#include "tallyslip/image/image_ops.hpp"
#include "tallyslip/main.hpp"
#include "tallyslip/system/platform.hpp"
#include "tallyslip/image/png_io.hpp"
#include "tallyslip/printer/print.hpp"
#include "tallyslip/system/working_folder.hpp"

namespace tallyslip::gui {
namespace {

const QString WINDOW_TITLE = QStringLiteral("주문서 출력");

// Qt returns a null screen when none is attached; the window's own default height then stands in
// for it.
int primary_screen_height() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : WINDOW_HEIGHT;
}

// The size test comes first because the unsigned subtraction would wrap for a string shorter than
// the suffix. The match is case-sensitive, so "a.VENDORA" does not end with ".vendora".
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns a reference into `orders`, so the caller must keep that value alive while using it.
// Positions count from zero: with 3 orders, position 2 is the last and position 3 throws "no order
// at position 3 of 3".
const Value& order_at(const Value& orders, std::size_t position) {
    if (!orders.is_array()) throw std::invalid_argument("the file does not hold a list of orders");
    const auto& list = orders.as_array();
    if (list.empty()) throw std::out_of_range("the file holds no orders");
    if (position >= list.size()) {
        throw std::out_of_range("no order at position " + std::to_string(position) + " of " +
                                std::to_string(list.size()));
    }
    return list[position];
}

// Step 3 of opening a file: its bytes as UTF-8 text. A failure names the
// file and the fault.
std::string read_failure_text(const std::string& file, const std::exception_ptr& failure) {
    // Rethrowing is the way to sort a stored exception by type. A system_error is cut down to its
    // code's message, and anything else goes through failure_message.
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return "Cannot read " + file + ": " + e.code().message();
    } catch (...) {
        return "Cannot read " + file + ": " + failure_message(failure);
    }
}

}  // namespace

App::App(std::optional<int> screen_height, QWidget* parent)
    : QMainWindow(parent), earlier_orders_(desktop_printing(), this) {
    setWindowTitle(WINDOW_TITLE);
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    setAcceptDrops(false);  // drops land on the drop zone, which takes them

    // An explicit height replaces the measured one, so the sizing below can be run for a screen
    // other than the real one.
    max_height_ = screen_height.value_or(primary_screen_height());
    gui_logger().info("Max height: " + std::to_string(max_height_));
    max_image_height_ = MAX_IMAGE_HEIGHT;
    // The default size set above stays unless the screen is too small; only then are both the
    // window and the preview limit replaced.
    const WindowSize size = window_size_for_screen(max_height_);
    if (size.screen_too_small) {
        gui_logger().warning("Screen height is too small");
        resize(size.width, size.height);
        max_image_height_ = size.max_image_height;
    }
    // Must follow the final choice of max_image_height_, because the placeholder image is built
    // with that limit.
    create_widgets();
    setMenuBar(new FileMenu(this));
    printing_status_ = new QLabel(this);
    statusBar()->addWidget(printing_status_, 1);
    // The worker tells of changes on its own thread; the label is changed
    // on this one, and not at all once the window is gone.
    DesktopPrinting& printing = desktop_printing();
    // Gives the printing service the same height limit as this window, so the previews it prepares
    // fit the preview area.
    printing.set_preview_height(max_image_height_);
    QObject::connect(&printing, &DesktopPrinting::status_changed, this, [this](const PrintingStatus& status) {
        show_printing_status(status);
        // Orders a program left when it ended (crashed, killed) print only
        // when someone says so, as at start.
        if (status.earlier > 0) earlier_orders_.while_running(status.earlier);
    });
    QObject::connect(&printing, &DesktopPrinting::receipt_printing, this,
                     [this](ReceiptSource, qint64, qint64, const std::optional<PreparedPreview>& preview) {
                         // A receipt may come without a preview; the picture already on show then
                         // stays.
                         if (!preview) return;
                         write_preview_image(*preview);
                         show_prepared_preview(*preview);
                     });
}

App::~App() = default;

// The offer of earlier orders runs before the first status is read, so the line drawn here
// reflects what was decided there. Later changes arrive through the status_changed connection.
void App::start_order_queue() {
    earlier_orders_.at_start();
    try {
        show_printing_status(desktop_printing().worker().status());
    } catch (...) {
        // The queue cannot be opened: the offer of earlier orders has said why.
    }
}

// Replaces only the printing half of status_; the connection half keeps its last value, so the two
// sources can report in any order.
void App::show_printing_status(const PrintingStatus& status) {
    status_.printing = status;
    show_status();
}

void App::show_connection(std::optional<std::string> connection) {
    status_.connection = std::move(connection);
    show_status();
}

// Text and tooltip are both derived afresh from status_, so the label holds no state of its own.
void App::show_status() {
    const StatusLine line = status_line(status_);
    printing_status_->setText(to_qtext(line.text));
    printing_status_->setToolTip(to_qtext(line.tooltip));
}

void App::create_widgets() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);

    column->addWidget(new QLabel(WINDOW_TITLE, central));

    drop_zone_ = new FileDropZone(central, "Drop file here", "white");
    // Dropped and chosen files both arrive through this one handler.
    drop_zone_->set_file_handler([this](const std::string& path) { receive_file(path); });
    column->addWidget(drop_zone_);

    column->addWidget(new QLabel(QStringLiteral("미리 보기"), central));

    auto* buttons = new QFrame(central);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    prev_button_ = new QPushButton("Prev", buttons);
    next_button_ = new QPushButton("Next", buttons);
    row->addWidget(prev_button_);
    row->addStretch(1);
    row->addWidget(next_button_);
    column->addWidget(buttons);
    connect(prev_button_, &QPushButton::clicked, this, [this] { run_action("Prev", &App::prev); });
    connect(next_button_, &QPushButton::clicked, this, [this] { run_action("Next", &App::next); });

    imageframe_ = new ImagePreviewFrame(central);
    image_label_ = new PreviewZoneImage(imageframe_, max_image_height_);
    imageframe_->place(image_label_);
    // Stretch factor 1 gives the preview frame the spare height, while the rows around it keep
    // their natural size.
    column->addWidget(imageframe_, 1);

    column->addWidget(new QLabel("From", central));
    from_entry_ = new QLineEdit(central);
    column->addWidget(from_entry_);
    column->addWidget(new QLabel("To", central));
    to_entry_ = new QLineEdit(central);
    column->addWidget(to_entry_);

    print_button_ = new QPushButton("Print", central);
    column->addWidget(print_button_);
    connect(print_button_, &QPushButton::clicked, this, [this] { run_action("Print", &App::print); });

    setCentralWidget(central);
}

void App::show_preview_image(const std::string& image_path) {
    show_prepared_preview(prepare_preview_image(image_path, max_image_height_));
}

// Order matters: clear() deletes the old label at once, which leaves image_label_ pointing at
// freed memory until the last line sets it to the new one. Nothing in between may read it. Only
// the image is moved out of `prepared`, so its height can still be used afterwards.
void App::show_prepared_preview(PreparedPreview prepared) {
    current_preview_ = QPixmap::fromImage(std::move(prepared.image));
    imageframe_->clear();
    auto* label = new QLabel(imageframe_);
    label->setPixmap(current_preview_);
    label->setFixedHeight(prepared.height);
    imageframe_->place(label);
    image_label_ = label;
}

// Checks the extension, parses, swaps the list in, then previews the first order. Parsing goes
// into a local value, so a file that fails to load leaves the current orders, preview and fields
// as they were.
void App::receive_file(const std::string& file) {
    Logger& log = gui_logger();
    log.warning("File received: " + file);
    if (!ends_with(file, ".vendora")) {
        dialogs().error(this, "Error", "Invalid file format");
        return;
    }

    Value parsed;
    try {
        parsed = load_order_file(file);
    } catch (const JsonParseError&) {
        // The exception is held as a pointer so that the log gets both the message and the failure
        // itself.
        const auto failure = std::current_exception();
        log.warning("Error: " + failure_message(failure), failure);
        dialogs().error(this, "Error", "Invalid JSON format");
        return;
    } catch (...) {
        // Unreadable, or not UTF-8: nothing has changed.
        const auto failure = std::current_exception();
        log.warning("Error: " + failure_message(failure), failure);
        dialogs().error(this, "Error", to_qtext(read_failure_text(file, failure)));
        return;
    }
    // The list being replaced is released once this event is done, not
    // here: freeing a large export takes as long as a receipt does.
    std::shared_ptr<const Value> previous = std::exchange(orders_, std::make_shared<const Value>(std::move(parsed)));
    // The lambda owns the last reference held here, and must be mutable to reset it. The first
    // file replaces nothing, so no timer is started.
    if (previous) QTimer::singleShot(0, this, [previous = std::move(previous)]() mutable { previous.reset(); });

    try {
        // Position 0 is shown as receipt number 1. The fields are filled only once that receipt
        // has rendered; a list of 12 orders then gives From 1 and To 12.
        preview_order(0, 1);
        from_entry_->setText("1");
        to_entry_->setText(QString::number(static_cast<qulonglong>(order_count())));
    } catch (...) {
        const auto failure = std::current_exception();
        const std::string message = failure_message(failure);
        log.warning("Error: " + message, failure);
        dialogs().error(this, "Error", to_qtext("Error: " + message));
    }
}

// `position` counts from zero and picks the order, while `number` is what the receipt carries. The
// local shared_ptr keeps the list alive through rendering even if orders_ is replaced meanwhile.
void App::preview_order(std::size_t position, long long number) {
    const std::shared_ptr<const Value> orders = orders_;
    if (!orders) throw std::out_of_range("no file is open");
    with_rendered_receipt(order_at(*orders, position), number, [this](const std::string& path) {
        gui_logger().warning("Image created: " + path);
        show_preview_image(path);
    });
}

// No file counts as zero orders, whereas a loaded value that is not a list throws, which ends
// Next, Prev or Print before they change anything.
std::size_t App::order_count() const {
    if (!orders_) return 0;
    if (!orders_->is_array()) throw std::invalid_argument("the file does not hold a list of orders");
    return orders_->as_array().size();
}

// The field moves only after the preview succeeds, so a failed step can be tried again from the
// same number. With 3 orders and From at 1, this shows position 1 as number 2; at 3 it does
// nothing.
void App::next() {
    const long long n = read_whole_number(from_qtext(from_entry_->text()));
    const auto step = next_step(n, order_count());
    if (!step) return;
    preview_order(step->position, step->number);
    from_entry_->setText(QString::number(step->number));
}

// Mirror of next(): with From at 3 it shows position 1 as number 2, and at 1 it does nothing.
void App::prev() {
    const long long n = read_whole_number(from_qtext(from_entry_->text()));
    const auto step = prev_step(n, order_count());
    if (!step) return;
    preview_order(step->position, step->number);
    from_entry_->setText(QString::number(step->number));
}

// Both fields are parsed before the question, so the numbers confirmed are the ones used, and a
// field that does not parse ends the action with no box shown. A range that comes out empty queues
// nothing, even after a Yes.
void App::print() {
    const long long a = read_whole_number(from_qtext(from_entry_->text()));
    const long long b = read_whole_number(from_qtext(to_entry_->text()));
    const QString question =
        QString::number(a) + QStringLiteral("부터 ") + QString::number(b) + QStringLiteral("까지 출력하시겠습니까?");
    if (!dialogs().ask_yes_no(this, "Confirmation", question)) return;

    const std::size_t count = order_count();
    const BatchRange range = print_range(a, b, count);
    if (range.begin >= range.end) return;

    // The run's receipts are queued together, numbered from a, and printed
    // by the process's printing worker one at a time among its other
    // prints; the window stays free meanwhile.
    std::vector<std::string> texts;
    std::vector<NewOrder> orders;
    texts.reserve(range.end - range.begin);
    for (std::size_t position = range.begin; position < range.end; ++position) {
        // Each order is turned back into JSON text here, so the queued run does not depend on
        // orders_ and another file can be opened while it prints.
        texts.push_back(to_json(orders_->as_array()[position]));
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The texts are complete before the first entry is made and live until print_run returns.
        // Numbers go up by one from a: a run starting at 5 numbers its receipts 5, 6, 7.
        orders.push_back(NewOrder{texts[i], OrderSource::file, a + static_cast<long long>(i)});
    }
    auto run = desktop_printing().print_run(orders, max_image_height_);
    // Finished runs are dropped whenever a new one is queued, so the list does not grow with every
    // print of a long session.
    std::erase_if(print_runs_, [](const auto& earlier) { return earlier->not_printed() == 0; });
    print_runs_.push_back(run);
    gui_logger().info("Print run of " + std::to_string(orders.size()) + " receipts queued");
}

// Finished runs can still be in the list, since they are removed only when another is queued; they
// are skipped here.
void App::report_unfinished_print_runs() const {
    for (const auto& run : print_runs_) {
        const std::size_t left = run->not_printed();
        if (left == 0) continue;
        gui_logger().info("Print run stopped: " + std::to_string(left) + " of " + std::to_string(run->receipts()) +
                          " receipts were not printed; they wait in the queue for the next start");
    }
}

// Goes through close(), so Exit in the menu meets the same question as the window's own close
// button.
void App::quit() { close(); }

// Asks only when some orders exist in memory alone. A No ignores the event, which keeps the window
// open and the program running.
void App::closeEvent(QCloseEvent* event) {
    if (const int kept = desktop_printing().orders_kept_in_memory(); kept > 0) {
        const std::string question =
            std::to_string(kept) +
            (kept == 1 ? " order received could not be saved and is" : " orders received could not be saved and are") +
            " kept only in memory: " + (kept == 1 ? "it is" : "they are") +
            " lost if the program ends now. Exit anyway?";
        gui_logger().warning(question);
        if (!dialogs().ask_yes_no(this, QStringLiteral("Orders"), to_qtext(question))) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
    // Checked after the base handler has run, because that handler has its own say in whether the
    // close is accepted.
    if (event->isAccepted()) QCoreApplication::quit();
}

void App::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    on_resize(event);
}

void App::on_resize(QResizeEvent* event) {
    gui_logger().debug("Window resized: " + std::to_string(event->size().width()) + "x" +
                       std::to_string(event->size().height()));
}

// Takes a pointer to a member function, so the three buttons share one path for failures. `name`
// identifies the action to run_button_action.
void App::run_action(const char* name, void (App::*action)()) {
    run_button_action(name, [&] { (this->*action)(); });
}

}  // namespace tallyslip::gui
