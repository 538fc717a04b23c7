#include "gui/live/websocket_dialog.hpp"

// Before any Qt header: Qt defines "emit" as a macro unless told otherwise.
#include "tallyslip/system/config.hpp"
#include "tallyslip/system/log.hpp"
#include "tallyslip/printer/print.hpp"
#include "tallyslip/order/value.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "gui/common/dialogs.hpp"
#include "gui/live/event_loop_call.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/common/gui_logger.hpp"
#include "gui/common/qt_text.hpp"
#include "gui/printing/receipt_render.hpp"
#include "gui/live/receive_thread.hpp"
#include "gui/live/relay_connection.hpp"
#include "gui/live/relay_messages.hpp"
#include "gui/live/root_ca.hpp"
#include "gui/live/sign_in_thread.hpp"
#include "gui/common/window_size.hpp"
#include "gui/live/signed_in_identity.hpp"

namespace tallyslip::gui {
namespace {

std::atomic<long long> g_poll_interval_ms{1000};
std::atomic<double> g_backoff_scale{1.0};
std::atomic<long long> g_ping_second_ms{1000};
// The connection's own default, not a copy of it that could drift away.
std::atomic<long long> g_answer_deadline_ms{RelayConnection::KeepAlive{}.answer_deadline.count()};

// How the log lines and labels show a value that is absent.
std::string shown(const std::optional<std::string>& text) { return text ? *text : "(none)"; }
std::string shown(const std::optional<int>& number) { return number ? std::to_string(*number) : "(none)"; }

// The keep-alive of the [websocket] settings: a ping every ping_seconds
// (30 when the key is missing or empty, none when 0).
RelayConnection::KeepAlive keep_alive_setting() {
    const long long seconds = whole_number_setting("websocket", "ping_seconds");
    RelayConnection::KeepAlive keep_alive;
    keep_alive.ping_interval = std::chrono::milliseconds(seconds * g_ping_second_ms.load());
    keep_alive.answer_deadline = std::chrono::milliseconds(g_answer_deadline_ms.load());
    return keep_alive;
}

// The end of a connection as the state machine weighs it.
live::Ended end_of(live::Generation generation, const RelayConnection& ws, std::optional<int> code,
                   const std::optional<std::string>& reason) {
    if (const std::optional<RelayFailure>& failure = ws.failure()) {
        switch (failure->kind) {
        case RelayFailureKind::settings: return {generation, live::EndKind::permanent, failure->description};
        case RelayFailureKind::certificate: return {generation, live::EndKind::certificate, failure->description};
        case RelayFailureKind::network: return {generation, live::EndKind::retryable, failure->description};
        }
    }
    if (code) {
        std::string cause = "the relay closed the connection (" + std::to_string(*code);
        if (reason && !reason->empty()) cause += " " + *reason;
        return {generation, live::EndKind::retryable, cause + ")"};
    }
    return {generation, live::EndKind::retryable, "the connection to the relay ended"};
}

}  // namespace

// What the receive threads and the sign-in callback work with. It outlives
// the dialog: `dialog` is the only way to the widgets, it is read on the
// event-loop thread only, and closing the dialog clears it.
class WebsocketDialog::Session : public std::enable_shared_from_this<WebsocketDialog::Session> {
public:
    Session(WebsocketDialog* widgets, std::shared_ptr<DesktopReceiptJob> receipt_job)
        : dialog(widgets), job(std::move(receipt_job)), widgets_(widgets) {}

    QPointer<QObject> dialog;
    // Numbers, renders and previews this dialog's orders; outlives it, so
    // that what was received prints after the dialog has closed.
    const std::shared_ptr<DesktopReceiptJob> job;

    void login_callback(const std::optional<std::string>& user_id, const std::optional<std::string>& email) {
        set_signed_in_identity(user_id, email);
        gui_logger().info("Logged in user: " + shown(user_id));
        in_dialog("show the signed-in user",
                  [&](WebsocketDialog& d) { d.label->setText(to_qtext("Logged in as " + shown(email))); });
    }

    // The sign-in cannot complete (its listener cannot start): said in a
    // box rather than left to wait for a sign-in that never comes.
    void sign_in_failed(const std::string& reason) {
        in_dialog("show why the sign-in failed", [&](WebsocketDialog& d) {
            // In front: the operator may be looking at the browser by now.
            d.raise();
            d.activateWindow();
            dialogs().error(&d, QStringLiteral("Error"), to_qtext(reason));
        });
    }

    // `generation`: the connection as the dialog's state machine knows it;
    // 0 for none, which tells the machine nothing.
    void on_open(RelayConnection& ws, live::Generation generation = 0) {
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
        // Connected means the relay knows whom to send the orders to.
        if (generation != 0) post(live::Opened{generation});
    }

    void on_message(const std::string& message) {
        // Connections of one dialog queue their orders one at a time, in the
        // order received.
        std::lock_guard handling(handling_);
        Logger& log = gui_logger();
        // What the relay sends is logged, but never more of it than a line's
        // bound: a flood of large messages must not fill the disk.
        log.info(bounded_log_text(message));
        try {
            queue_order(message, log);
        } catch (...) {
            log.info(failure_message(std::current_exception()), std::current_exception());
        }
    }

    void on_error(const std::string& error) { gui_logger().info("### error ### " + error); }

    void on_close(RelayConnection& ws, std::optional<int> code, const std::optional<std::string>& reason,
                  live::Generation generation = 0) {
        gui_logger().info("### closed ### " + shown(code) + " " + shown(reason));
        if (generation != 0) post(end_of(generation, ws, code, reason));
    }

    // Hands `event` to the dialog's state machine on the event-loop thread,
    // without waiting; dropped when the dialog is gone by then.
    void post(live::Event event) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self = shared_from_this(), event = std::move(event)] {
                if (self->dialog) self->widgets_->handle(event);
            },
            Qt::QueuedConnection);
    }

private:
    // Reads the relay's message and commits the order it carries to the
    // queue before anything else is done with it; the printing worker takes
    // it from there.
    void queue_order(const std::string& message, Logger& log) {
        const std::optional<Value> data = chat_data(message);
        if (!data) return;
        log.info(bounded_log_text(ascii_json_text(*data)));
        desktop_printing().worker().enqueue(chat_order_text(*data), OrderSource::live, job);
    }

    // Runs `step` on the event-loop thread with the dialog, while this
    // thread waits; fails when the dialog has been closed.
    void in_dialog(const char* what, const std::function<void(WebsocketDialog&)>& step) {
        run_on_event_loop(dialog, what, [&] { step(*widgets_); });
    }

    WebsocketDialog* const widgets_;  // valid while `dialog` is set
    std::mutex handling_;
};

WebsocketDialog::WebsocketDialog(QWidget* master, Qt::WindowFlags flags)
    : QWidget(master, flags | Qt::Window),
      app_(master),
      session_(std::make_shared<Session>(this, desktop_printing().live_job())),
      machine_(live::seeded_jitter(std::random_device{}())) {
    setWindowTitle(QStringLiteral("Websocket"));
    resize(400, 300);
    retry_timer_ = new QTimer(this);
    retry_timer_->setSingleShot(true);
    QObject::connect(retry_timer_, &QTimer::timeout, this, [this] { handle(live::RetryDue{retry_generation_}); });
    create_widgets();
    // What this dialog's receipts are doing, under its state.
    DesktopPrinting& printing = desktop_printing();
    const ReceiptSource source = session_->job->source();
    printing.show_live(source, true);
    QObject::connect(&printing, &DesktopPrinting::receipt_printing, this,
                     [this, source](ReceiptSource from, qint64, qint64 number) {
                         if (from == source) label_printing->setText(to_qtext(printing_text(number)));
                     });
    QObject::connect(&printing, &DesktopPrinting::receipt_printed, this, [this, source](ReceiptSource from) {
        if (from == source) label_printing->setText(QStringLiteral("Waiting..."));
    });
}

WebsocketDialog::~WebsocketDialog() {
    // Destroyed without close(), with the main window: the connection and
    // any reconnection go too, and its threads no longer reach the widgets.
    if (machine_.state() != live::State::closed) handle(live::Close{});
    session_->dialog.clear();
    desktop_printing().show_live(session_->job->source(), false);
}

void WebsocketDialog::create_widgets() {
    auto* layout = new QVBoxLayout(this);
    label = new QLabel(QStringLiteral("Websocket"), this);
    label_state = new QLabel(to_qtext(machine_.text()), this);
    label_state->setWordWrap(true);
    label_printing = new QLabel(QStringLiteral("Waiting..."), this);
    connect_button = new QPushButton(QStringLiteral("Connect"), this);
    button = new QPushButton(QStringLiteral("Close"), this);
    for (QWidget* w :
         {static_cast<QWidget*>(label), static_cast<QWidget*>(label_state), static_cast<QWidget*>(label_printing),
          static_cast<QWidget*>(connect_button), static_cast<QWidget*>(button)}) {
        layout->addWidget(w);
    }
    layout->addStretch(1);
    QObject::connect(connect_button, &QPushButton::clicked, this, [this] { connect(); });
    QObject::connect(button, &QPushButton::clicked, this, [this] { close(); });
}

long long WebsocketDialog::order_number() const { return session_->job->numbers()->next(); }

void WebsocketDialog::close() {
    if (machine_.state() == live::State::closed) return;
    gui_logger().info("closing...");
    handle(live::Close{});
    session_->dialog.clear();
    desktop_printing().show_live(session_->job->source(), false);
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

void WebsocketDialog::connect() { handle(live::Connect{}); }

void WebsocketDialog::handle(const live::Event& event) {
    const bool operator_connect = std::holds_alternative<live::Connect>(event);
    for (const live::Action& action : machine_.handle(event, std::chrono::steady_clock::now())) {
        carry_out(action, operator_connect);
    }
}

void WebsocketDialog::carry_out(const live::Action& action, bool operator_connect) {
    switch (action.kind) {
    case live::ActionKind::log: gui_logger().info(action.text); return;
    case live::ActionKind::show:
        label_state->setText(to_qtext(action.text));
        Q_EMIT connection_changed(label_state->text());
        return;
    case live::ActionKind::set_connect_enabled: connect_button->setEnabled(action.enabled); return;
    case live::ActionKind::start_connection: start_connection(action.generation, operator_connect); return;
    case live::ActionKind::close_connection:
        if (ws_ && ws_generation_ == action.generation) ws_->close();
        return;
    case live::ActionKind::schedule_retry: {
        retry_generation_ = action.generation;
        const double scaled = static_cast<double>(action.delay.count()) * g_backoff_scale.load();
        retry_timer_->start(std::chrono::milliseconds(std::llround(scaled)));
        return;
    }
    case live::ActionKind::cancel_retry: retry_timer_->stop(); return;
    }
}

void WebsocketDialog::start_connection(live::Generation generation, bool operator_connect) {
    Logger& log = gui_logger();
    log.info("connecting...");
    if (operator_connect) {
        // Read at every Connect, so that settings saved meanwhile apply;
        // the reconnections after it keep what this Connect read.
        url_ = get_config_value("websocket", "url");
        try {
            keep_alive_ = keep_alive_setting();
        } catch (const std::exception& e) {
            log.info(std::string("### error ### ") + e.what());
            start_oauth_login();
            // After the actions of this Connect, like any other end.
            QMetaObject::invokeMethod(
                this,
                [this, generation, cause = std::string(e.what())] {
                    handle(live::Ended{generation, live::EndKind::permanent, cause});
                },
                Qt::QueuedConnection);
            return;
        }
    }
    RelayConnection::Callbacks callbacks;
    callbacks.on_open = [s = session_, generation](RelayConnection& ws) { s->on_open(ws, generation); };
    callbacks.on_message = [s = session_](RelayConnection&, const std::string& message) { s->on_message(message); };
    callbacks.on_error = [s = session_](RelayConnection&, const std::string& error) { s->on_error(error); };
    callbacks.on_close = [s = session_, generation](RelayConnection& ws, std::optional<int> code,
                                                    std::optional<std::string> reason) {
        s->on_close(ws, code, reason, generation);
    };
    ws_ = std::make_shared<RelayConnection>(url_, std::move(callbacks), keep_alive_);
    ws_generation_ = generation;
    log.info("connected");
    // The browser sign-in belongs to the operator's Connect; a reconnection
    // announces whoever is signed in by then.
    if (operator_connect) start_oauth_login();
    start_receive_thread(ws_, root_ca_path());
}

namespace testing_hooks {
void set_sign_in_poll_interval(std::chrono::milliseconds interval) { g_poll_interval_ms = interval.count(); }
void set_backoff_scale(double scale) { g_backoff_scale = scale; }
void set_keep_alive_timing(std::chrono::milliseconds ping_second, std::chrono::milliseconds answer_deadline) {
    g_ping_second_ms = ping_second.count();
    g_answer_deadline_ms = answer_deadline.count();
}
}  // namespace testing_hooks

}  // namespace tallyslip::gui
