/*
 * Runs one WebSocket connection inside a local event loop on the caller's thread. What the socket
 * and the two timers report goes through feed() to the deadlines, and the actions they return come
 * back through carry_out() to the same socket and timers. These objects live on run_forever's
 * stack, so the member pointers to them are valid only during the run and are cleared before its
 * close callback. Another thread asks for the end through close(), which sets an atomic flag and
 * posts the work to the run's thread under mutex_.
 */
#include "gui/live/relay_connection.hpp"

// Before any Qt header: Qt defines "emit" as a macro.
#include "tallyslip/system/log.hpp"

#include <QEventLoop>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <cstdlib>
#include <exception>

namespace tallyslip::gui {
namespace {

// Any non-empty value switches the rule on, so "0" does too; an empty value counts as unset.
bool loopback_only() {
    const char* v = std::getenv("TALLYSLIP_LOOPBACK_ONLY");
    return v && *v;
}

bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Why `url` cannot be connected to, or the empty text when it can.
std::string url_problem(const std::optional<std::string>& url) {
    if (!url) return "no relay URL is set";
    const QUrl parsed(QString::fromStdString(*url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != "ws" && scheme != "wss") || parsed.host().isEmpty()) {
        return "the relay URL \"" + *url + "\" is not a ws:// or wss:// URL";
    }
    if (loopback_only() && !is_loopback_host(parsed.host())) {
        return "refusing to contact the relay at " + *url + ": TALLYSLIP_LOOPBACK_ONLY allows loopback addresses only";
    }
    return {};
}

}  // namespace

RelayConnection::RelayConnection(std::optional<std::string> url, Callbacks callbacks, KeepAlive keep_alive)
    : url_(std::move(url)),
      callbacks_(std::move(callbacks)),
      deadlines_(keep_alive.ping_interval, keep_alive.answer_deadline) {}

RelayConnection::~RelayConnection() = default;

void RelayConnection::run_forever(const std::string& ca_file) {
    if (ran_) throw std::logic_error("a relay connection runs only once");
    ran_ = true;

    const std::string problem = url_problem(url_);
    // A close asked for before the run started is not a failure: on_close runs alone and failure()
    // stays empty. A bad URL reaches on_error first.
    if (!problem.empty() || close_requested()) {
        if (!problem.empty()) report_failure(RelayFailureKind::settings, problem);
        if (callbacks_.on_close) {
            try {
                callbacks_.on_close(*this, std::nullopt, std::nullopt);
            } catch (...) {
            }
        }
        return;
    }

    QEventLoop loop;
    QObject context;
    bool ending = false;
    // The close callback runs from the event loop, after whatever else the
    // step that ended the connection reported (an error first).
    const auto end_later = [&] {
        if (ending) return;
        ending = true;
        // quit() has no effect on a loop that is not yet running, so it is queued: an end found
        // before exec() still stops the loop once it starts.
        QMetaObject::invokeMethod(
            &context, [&] { loop.quit(); }, Qt::QueuedConnection);
    };

    QWebSocket socket;
    const QUrl url(QString::fromStdString(*url_), QUrl::StrictMode);
    if (url.scheme().toLower() == "wss") {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Only the CA file: an empty list (no file) trusts nothing at all.
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca_file), QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(tls);
    }
    // The deadlines' timers are this thread's, so neither goes off while a
    // callback holds the thread.
    QTimer answer_timer, ping_timer;
    answer_timer.setSingleShot(true);
    ping_timer.setSingleShot(true);
    socket_ = &socket;
    answer_timer_ = &answer_timer;
    ping_timer_ = &ping_timer;

    using live::SocketEvent;
    QObject::connect(&answer_timer, &QTimer::timeout, &context, [this] { feed(SocketEvent::deadline_passed); });
    QObject::connect(&ping_timer, &QTimer::timeout, &context, [this] { feed(SocketEvent::ping_due); });
    QObject::connect(&socket, &QWebSocket::pong, &context,
                     [this](quint64, const QByteArray&) { feed(SocketEvent::pong); });
    QObject::connect(&socket, &QWebSocket::connected, &context, [this] {
        handle_open();
        // Told once the open callback, which may have waited long for the
        // sign-in, has returned: the first ping is counted from there.
        feed(SocketEvent::connected);
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &context, [this](const QString& message) {
        handle_message(message);
        // Told after the callback: however long it took, an answer awaited
        // gets the whole deadline again from its end.
        feed(SocketEvent::message);
    });
    QObject::connect(&socket, &QWebSocket::aboutToClose, &context, [this] { feed(SocketEvent::closing_begun); });
    QObject::connect(&socket, &QWebSocket::stateChanged, &context, [&, this](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::UnconnectedState) return;
        feed(SocketEvent::disconnected);
        end_later();
    });

    // Filled before the socket's error signal arrives, so that handler can tell a refused
    // certificate from other network failures.
    std::string tls_problems;
    QObject::connect(&socket, &QWebSocket::sslErrors, &context, [&](const QList<QSslError>& errors) {
        for (const QSslError& e : errors) {
            tls_problems += tls_problems.empty() ? "" : "; ";
            tls_problems += e.errorString().toStdString();
        }
    });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                     [&, this](QAbstractSocket::SocketError) {
                         if (tls_problems.empty()) {
                             report_failure(RelayFailureKind::network, socket.errorString().toStdString());
                         } else {
                             report_failure(RelayFailureKind::certificate,
                                            "the relay's certificate was refused: " + tls_problems);
                         }
                     });

    {
        // close() sets its flag before it takes mutex_, so either it finds the context or the
        // check below finds the flag. Both can happen; the second queued call then stops at
        // close_carried_out_.
        std::lock_guard lock(mutex_);
        run_context_ = &context;
        // A close asked for after the check above found no context to go to.
        if (close_requested()) {
            QMetaObject::invokeMethod(
                &context, [this] { carry_out_close(); }, Qt::QueuedConnection);
        }
    }
    socket.open(url);
    // An open() that has already failed may leave no later event to end the run, so the end is
    // queued here; if the state change queued it too, `ending` keeps it to one.
    if (socket.state() == QAbstractSocket::UnconnectedState) {
        end_later();
    } else {
        feed(SocketEvent::opening);
    }
    loop.exec();
    {
        // close() posts to the context while holding this mutex, so once the pointer is cleared no
        // call can reach an object about to be destroyed.
        std::lock_guard lock(mutex_);
        run_context_ = nullptr;
    }
    // The timers go with the run: nothing the socket might still report
    // reaches the deadlines.
    socket.disconnect(&context);
    std::optional<int> close_code;
    std::optional<std::string> close_reason;
    // Without a closing handshake both values stay absent, which is how on_close tells a lost
    // connection from a closed one.
    if (deadlines_.closing_handshake()) {
        close_code = static_cast<int>(socket.closeCode());
        close_reason = socket.closeReason().toStdString();
    }
    socket_ = nullptr;
    answer_timer_ = nullptr;
    ping_timer_ = nullptr;
    if (callbacks_.on_close) {
        try {
            callbacks_.on_close(*this, close_code, close_reason);
        } catch (...) {
            // Nothing is left to report a failure of the last callback to.
        }
    }
}

void RelayConnection::feed(live::SocketEvent event) {
    // An action may make the socket report its next event at once (closing
    // it reports the close): the deadlines have settled before each action.
    for (const live::SocketAction& action : deadlines_.handle(event, std::chrono::steady_clock::now())) {
        carry_out(action);
    }
}

void RelayConnection::carry_out(const live::SocketAction& action) {
    using live::SocketActionKind;
    switch (action.kind) {
    case SocketActionKind::arm_answer_timer: answer_timer_->start(action.delay); return;
    case SocketActionKind::disarm_answer_timer: answer_timer_->stop(); return;
    case SocketActionKind::arm_ping_timer: ping_timer_->start(action.delay); return;
    case SocketActionKind::disarm_ping_timer: ping_timer_->stop(); return;
    case SocketActionKind::send_ping: socket_->ping(); return;
    case SocketActionKind::start_closing_handshake:
        socket_->close(QWebSocketProtocol::CloseCodeNormal);
        // Writes the close frame out now: during pause() the thread is held and no event loop runs
        // to do it.
        socket_->flush();
        return;
    case SocketActionKind::give_up:
        // Reported before abort(), whose own events could otherwise supply the first failure, the
        // one that is kept. The abort takes the socket to the unconnected state, which ends the
        // run.
        report_failure(RelayFailureKind::network, action.text);
        socket_->abort();
        return;
    }
}

void RelayConnection::handle_open() {
    if (!close_requested()) {
        try {
            if (callbacks_.on_open) callbacks_.on_open(*this);
        } catch (...) {
            report_error(failure_message(std::current_exception()));
        }
    }
    // Carries out a close asked for during the callback without waiting for the queued call. A
    // callback that merely threw leaves the connection open.
    if (close_requested()) carry_out_close();
}

void RelayConnection::handle_message(const QString& text) {
    if (close_requested()) carry_out_close();
    try {
        if (callbacks_.on_message) callbacks_.on_message(*this, text.toStdString());
    } catch (...) {
        report_error(failure_message(std::current_exception()));
    }
}

void RelayConnection::report_error(const std::string& description) {
    if (!callbacks_.on_error) return;
    try {
        callbacks_.on_error(*this, description);
    } catch (...) {
    }
}

void RelayConnection::report_failure(RelayFailureKind kind, const std::string& description) {
    if (!failure_) failure_ = RelayFailure{kind, description};
    report_error(description);
}

void RelayConnection::send(const std::string& text) {
    if (!socket_ || QThread::currentThread() != socket_->thread()) {
        throw std::logic_error("send is only for the callbacks of a running relay connection");
    }
    if (close_requested() || socket_->state() != QAbstractSocket::ConnectedState) {
        throw RelayError("the connection to the relay is closed");
    }
    const QString message = QString::fromStdString(text);
    const qint64 sent = socket_->sendTextMessage(message);
    // The count returned is in UTF-8 bytes while QString counts UTF-16 units: "5 €" has 3 units
    // but 5 bytes, so the comparison needs the encoded size.
    if (sent != message.toUtf8().size()) throw RelayError("the message could not be sent to the relay");
    socket_->flush();
}

void RelayConnection::close() {
    if (close_requested_.exchange(true)) return;
    // Taking mutex_ before notifying covers the moment when pause() has checked the flag but is
    // not yet waiting; a wake-up sent then would be lost.
    std::lock_guard lock(mutex_);
    wake_.notify_all();
    if (run_context_)
        QMetaObject::invokeMethod(
            run_context_, [this] { carry_out_close(); }, Qt::QueuedConnection);
}

void RelayConnection::carry_out_close() {
    // Reached from the queued call, handle_open, handle_message and pause(), so it may run several
    // times. The flag is set before feed() because closing can report events at once.
    if (close_carried_out_ || !socket_) return;
    close_carried_out_ = true;
    feed(live::SocketEvent::close_asked);
}

void RelayConnection::pause(std::chrono::milliseconds duration) {
    // The end is fixed once, so a close does not lengthen the wait: asked for 200 ms into a pause
    // of 500, it is followed by the remaining 300 ms.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    const auto close_pending = [this] { return close_requested() && socket_ && !close_carried_out_; };
    for (;;) {
        if (close_pending()) {
            // mutex_ is released because closing may run callbacks, and one that calls pause()
            // would lock it a second time on the same thread.
            lock.unlock();
            carry_out_close();
            lock.lock();
        }
        if (!wake_.wait_until(lock, deadline, close_pending)) return;
    }
}

}  // namespace tallyslip::gui
