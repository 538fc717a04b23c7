#include "gui/live/websocket_dialog.hpp"

// Before any Qt header: Qt defines "emit" as a macro unless told otherwise.
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printer/print.hpp"
#include "tallyslip/system/working_folder.hpp"
#include "tallyslip/order/value.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "gui/app.hpp"
#include "gui/dialogs.hpp"
#include "gui/live/event_loop_call.hpp"
#include "gui/gui_logger.hpp"
#include "gui/qt_text.hpp"
#include "gui/receipt_render.hpp"
#include "gui/live/receive_thread.hpp"
#include "gui/live/relay_connection.hpp"
#include "gui/live/relay_messages.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/preview_image.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/window_size.hpp"
#include "gui/live/signed_in_identity.hpp"

namespace tallyslip::gui {
namespace {

std::atomic<long long> g_poll_interval_ms{1000};
std::atomic<long long> g_sessions{0};

// How the log lines and labels show a value that is absent.
std::string shown(const std::optional<std::string>& text) { return text ? *text : "(none)"; }
std::string shown(const std::optional<int>& number) { return number ? std::to_string(*number) : "(none)"; }

}  // namespace

std::string printing_text(long long order_number) { return "Printing order " + std::to_string(order_number) + "..."; }

// What the receive threads and the sign-in callback work with. It outlives
// the dialog: `dialog` is the only way to the widgets, it is read on the
// event-loop thread only, and closing the dialog clears it.
class WebsocketDialog::Session {
public:
    Session(WebsocketDialog* widgets, App* app)
        : dialog(widgets),
          receipt_name_("live-order-" + std::to_string(g_sessions.fetch_add(1) + 1) + ".png"),
          widgets_(widgets),
          app_(app),
          max_image_height_(app ? app->max_image_height() : MAX_IMAGE_HEIGHT) {}

    QPointer<QObject> dialog;
    std::atomic<long long> order_number{1};

    void login_callback(const std::optional<std::string>& user_id, const std::optional<std::string>& email) {
        set_signed_in_identity(user_id, email);
        gui_logger().info("Logged in user: " + shown(user_id));
        in_dialog("show the signed-in user",
                  [&](WebsocketDialog& d) { d.label->setText(to_qtext("Logged in as " + shown(email))); });
    }

    // The sign-in cannot complete (its listener cannot start): said in a
    // box rather than left to wait for a sign-in that never comes.
    void sign_in_failed(const std::string& reason) {
        in_dialog("show why the sign-in failed",
                  [&](WebsocketDialog& d) { dialogs().error(&d, QStringLiteral("Error"), to_qtext(reason)); });
    }

    void on_open(RelayConnection& ws) {
        Logger& log = gui_logger();
        log.info("### open ###");
        std::string user;
        for (;;) {
            const SignedInIdentity identity = signed_in_identity();
            if (identity.logged_in_user && !identity.logged_in_user->empty()) {
                user = *identity.logged_in_user;
                break;
            }
            log.info("waiting login");
            ws.pause(std::chrono::milliseconds(g_poll_interval_ms.load()));
        }
        log.info("Logged in user: " + user);
        log.info("sending auth request...");
        ws.send(auth_request_text(user));
    }

    void on_message(const std::string& message) {
        // Connections of one dialog share its numbers: one order at a time.
        std::lock_guard handling(handling_);
        Logger& log = gui_logger();
        log.info(message);
        try {
            handle_order(message, log);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            log.info(failure_message(failure), failure);
        }
    }

    void on_error(const std::string& error) { gui_logger().info("### error ### " + error); }

    void on_close(std::optional<int> code, const std::optional<std::string>& reason) {
        gui_logger().info("### closed ### " + shown(code) + " " + shown(reason));
    }

private:
    void handle_order(const std::string& message, Logger& log) {
        const Value parsed = parse_json(message);
        if (!parsed.is_object()) {
            throw RelayMessageError(std::string("the relay's message is ") + describe_type(parsed) +
                                    ", not a JSON object");
        }
        const Value* type = parsed.find("type");
        const Value* data = parsed.find("data");
        if (!type || !type->is_text() || type->as_text() != "chat" || !data || data->is_null()) return;
        log.info(ascii_json_text(*data));
        if (!data->is_text()) {
            throw RelayMessageError(std::string("the data of a chat message must be JSON text, not ") +
                                    describe_type(*data));
        }
        const Value order = parse_json(data->as_text());

        const long long n = order_number.load();
        const std::string printing = printing_text(n);
        in_dialog("show the printing text", [&](WebsocketDialog& d) { d.label_printing->setText(to_qtext(printing)); });
        // A receipt file of this dialog's own: the main window and other
        // dialogs render to the default file, and this one is still read
        // after the render lock is let go (preview, printing).
        const std::string image = (std::filesystem::path(working_folder()) / receipt_name_).string();
        // The preview is scaled and written here, so the event loop only
        // puts it on screen.
        PreparedPreview preview;
        with_rendered_receipt(
            order, n, [&](const std::string& path) { preview = prepare_preview_image(path, max_image_height_); },
            image);
        in_dialog("show the preview", [&](WebsocketDialog&) {
            if (!app_) throw WidgetGoneError("cannot show the preview: the main window has been closed");
            app_->show_prepared_preview(std::move(preview));
            // Draw it before the printer holds this thread.
            QCoreApplication::processEvents();
        });
        log.info(printing);
        print_image(image);
        order_number.store(n + 1);
        in_dialog("show Waiting...", [&](WebsocketDialog& d) { d.label_printing->setText(QStringLiteral("Waiting...")); });
    }

    // Runs `step` on the event-loop thread with the dialog, while this
    // thread waits; fails when the dialog has been closed.
    void in_dialog(const char* what, const std::function<void(WebsocketDialog&)>& step) {
        run_on_event_loop(dialog, what, [&] { step(*widgets_); });
    }

    const std::string receipt_name_;
    WebsocketDialog* const widgets_;  // valid while `dialog` is set
    const QPointer<App> app_;         // read on the event-loop thread only
    const int max_image_height_;      // the main window's, fixed when it was made
    std::mutex handling_;
};

WebsocketDialog::WebsocketDialog(App* master, Qt::WindowFlags flags)
    : QWidget(master, flags | Qt::Window), app_(master), session_(std::make_shared<Session>(this, master)) {
    setWindowTitle(QStringLiteral("Websocket"));
    resize(400, 300);
    create_widgets();
}

WebsocketDialog::~WebsocketDialog() {
    // Destroyed without close(), with the main window: the connection goes
    // too, and its threads no longer reach the widgets.
    if (!closed_ && ws_) ws_->close();
    session_->dialog.clear();
}

void WebsocketDialog::create_widgets() {
    auto* layout = new QVBoxLayout(this);
    label = new QLabel(QStringLiteral("Websocket"), this);
    label_printing = new QLabel(QStringLiteral("Waiting..."), this);
    connect_button = new QPushButton(QStringLiteral("Connect"), this);
    button = new QPushButton(QStringLiteral("Close"), this);
    for (QWidget* w : {static_cast<QWidget*>(label), static_cast<QWidget*>(label_printing),
                       static_cast<QWidget*>(connect_button), static_cast<QWidget*>(button)}) {
        layout->addWidget(w);
    }
    layout->addStretch(1);
    QObject::connect(connect_button, &QPushButton::clicked, this, [this] { connect(); });
    QObject::connect(button, &QPushButton::clicked, this, [this] { close(); });
}

long long WebsocketDialog::order_number() const { return session_->order_number.load(); }

void WebsocketDialog::close() {
    if (closed_) return;
    closed_ = true;
    gui_logger().info("closing...");
    if (ws_) ws_->close();
    session_->dialog.clear();
    hide();
    deleteLater();
}

void WebsocketDialog::closeEvent(QCloseEvent* event) {
    event->accept();
    close();
}

void WebsocketDialog::login_callback(const std::optional<std::string>& user_id,
                                     const std::optional<std::string>& email) {
    session_->login_callback(user_id, email);
}

void WebsocketDialog::start_oauth_login() {
    start_sign_in_thread(
        [session = session_](const std::optional<std::string>& user_id, const std::optional<std::string>& email) {
            session->login_callback(user_id, email);
        },
        [session = session_](const std::string& reason) { session->sign_in_failed(reason); });
}

void WebsocketDialog::connect() {
    Logger& log = gui_logger();
    log.info("connecting...");
    const std::optional<std::string> url = get_config_value("websocket", "url");
    RelayConnection::Callbacks callbacks;
    callbacks.on_open = [s = session_](RelayConnection& ws) { s->on_open(ws); };
    callbacks.on_message = [s = session_](RelayConnection&, const std::string& message) { s->on_message(message); };
    callbacks.on_error = [s = session_](RelayConnection&, const std::string& error) { s->on_error(error); };
    callbacks.on_close = [s = session_](RelayConnection&, std::optional<int> code, std::optional<std::string> reason) {
        s->on_close(code, reason);
    };
    ws_ = std::make_shared<RelayConnection>(url, std::move(callbacks));
    log.info("connected");
    start_oauth_login();
    start_receive_thread(ws_, root_ca_path());
}

void WebsocketDialog::on_open(RelayConnection& ws) { session_->on_open(ws); }
void WebsocketDialog::on_message(RelayConnection&, const std::string& message) { session_->on_message(message); }
void WebsocketDialog::on_error(RelayConnection&, const std::string& error) { session_->on_error(error); }
void WebsocketDialog::on_close(RelayConnection&, std::optional<int> close_status_code,
                               std::optional<std::string> close_msg) {
    session_->on_close(close_status_code, close_msg);
}

namespace testing_hooks {
void set_sign_in_poll_interval(std::chrono::milliseconds interval) { g_poll_interval_ms = interval.count(); }
}  // namespace testing_hooks

}  // namespace tallyslip::gui
