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
        return "refusing to contact the relay at " + *url +
               ": TALLYSLIP_LOOPBACK_ONLY allows loopback addresses only";
    }
    return {};
}

// "10 s", or "250 ms" for a time that is not whole seconds: how the causes
// of a silent relay name the deadline.
std::string shown_duration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

RelayConnection::RelayConnection(std::optional<std::string> url, Callbacks callbacks, KeepAlive keep_alive)
    : url_(std::move(url)), callbacks_(std::move(callbacks)), keep_alive_(keep_alive) {}

RelayConnection::~RelayConnection() = default;

void RelayConnection::run_forever(const std::string& ca_file) {
    if (ran_) throw std::logic_error("a relay connection runs only once");
    ran_ = true;

    QEventLoop loop;
    QObject context;
    std::optional<int> close_code;
    std::optional<std::string> close_reason;
    bool ending = false;
    // The close callback runs from the event loop, after whatever else the
    // step that ended the connection reported (an error first).
    const auto end_later = [&] {
        if (ending) return;
        ending = true;
        QMetaObject::invokeMethod(&context, [&] { loop.quit(); }, Qt::QueuedConnection);
    };

    const std::string problem = url_problem(url_);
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

    QWebSocket socket;
    socket_ = &socket;
    const QUrl url(QString::fromStdString(*url_), QUrl::StrictMode);
    if (url.scheme().toLower() == "wss") {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Only the CA file: an empty list (no file) trusts nothing at all.
        tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(ca_file), QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(tls);
    }

    // The relay's silence: one timer for the deadline of whatever answer is
    // awaited (the opening handshake, then each ping's pong), one for the
    // next ping. Both are this thread's, so neither runs out while a
    // callback holds the thread.
    QTimer answer_due, ping_due;
    answer_due.setSingleShot(true);
    ping_due.setSingleShot(true);
    std::string awaited = "complete the connection";
    // Given up without a closing handshake, which a silent relay would not
    // answer; Qt still reports a close of its own then.
    bool given_up = false;
    QObject::connect(&answer_due, &QTimer::timeout, &context, [&] {
        report_failure(RelayFailureKind::network,
                       "the relay did not " + awaited + " within " + shown_duration(keep_alive_.answer_deadline));
        given_up = true;
        socket.abort();
    });
    QObject::connect(&ping_due, &QTimer::timeout, &context, [&] {
        awaited = "answer a ping";
        socket.ping();
        answer_due.start(keep_alive_.answer_deadline);
    });
    QObject::connect(&socket, &QWebSocket::pong, &context, [&](quint64, const QByteArray&) {
        answer_due.stop();
        if (keep_alive_.ping_interval.count() > 0) ping_due.start(keep_alive_.ping_interval);
    });

    std::string tls_problems;
    bool closing_handshake = false;
    QObject::connect(&socket, &QWebSocket::connected, &context, [&] {
        answer_due.stop();
        handle_open();
        // Counted from the end of the open callback, which may have waited
        // long for the sign-in.
        if (keep_alive_.ping_interval.count() > 0 && socket.state() == QAbstractSocket::ConnectedState) {
            ping_due.start(keep_alive_.ping_interval);
        }
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &context, [&](const QString& message) {
        handle_message(message);
        // The relay spoke, so it is there; a pong queued behind this message
        // gets the whole deadline again, however long the message took.
        if (answer_due.isActive()) answer_due.start(keep_alive_.answer_deadline);
    });
    QObject::connect(&socket, &QWebSocket::sslErrors, &context, [&](const QList<QSslError>& errors) {
        for (const QSslError& e : errors) {
            tls_problems += tls_problems.empty() ? "" : "; ";
            tls_problems += e.errorString().toStdString();
        }
    });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                     [&](QAbstractSocket::SocketError) {
                         if (tls_problems.empty()) {
                             report_failure(RelayFailureKind::network, socket.errorString().toStdString());
                         } else {
                             report_failure(RelayFailureKind::certificate,
                                            "the relay's certificate was refused: " + tls_problems);
                         }
                     });
    QObject::connect(&socket, &QWebSocket::aboutToClose, &context, [&] {
        closing_handshake = true;
        // The socket closes once what is unsent has been taken; a relay
        // gone from the network would leave the connection closing for
        // many minutes.
        if (!given_up) {
            awaited = "answer the closing handshake";
            ping_due.stop();
            answer_due.start(keep_alive_.answer_deadline);
        }
    });
    QObject::connect(&socket, &QWebSocket::stateChanged, &context, [&](QAbstractSocket::SocketState state) {
        if (state != QAbstractSocket::UnconnectedState) return;
        answer_due.stop();
        ping_due.stop();
        end_later();
    });

    {
        std::lock_guard lock(mutex_);
        run_context_ = &context;
    }
    socket.open(url);
    if (socket.state() == QAbstractSocket::UnconnectedState) {
        end_later();
    } else {
        answer_due.start(keep_alive_.answer_deadline);
    }
    loop.exec();
    {
        std::lock_guard lock(mutex_);
        run_context_ = nullptr;
    }
    if (closing_handshake && !given_up) {
        close_code = static_cast<int>(socket.closeCode());
        close_reason = socket.closeReason().toStdString();
    }
    socket_ = nullptr;
    if (callbacks_.on_close) {
        try {
            callbacks_.on_close(*this, close_code, close_reason);
        } catch (...) {
            // Nothing is left to report a failure of the last callback to.
        }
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
    if (sent != message.toUtf8().size()) throw RelayError("the message could not be sent to the relay");
    socket_->flush();
}

void RelayConnection::close() {
    if (close_requested_.exchange(true)) return;
    std::lock_guard lock(mutex_);
    wake_.notify_all();
    if (run_context_) QMetaObject::invokeMethod(run_context_, [this] { carry_out_close(); }, Qt::QueuedConnection);
}

void RelayConnection::carry_out_close() {
    if (close_carried_out_ || !socket_) return;
    close_carried_out_ = true;
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
    socket_->flush();
}

void RelayConnection::pause(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    const auto close_pending = [this] { return close_requested() && socket_ && !close_carried_out_; };
    for (;;) {
        if (close_pending()) {
            lock.unlock();
            carry_out_close();
            lock.lock();
        }
        if (!wake_.wait_until(lock, deadline, close_pending)) return;
    }
}

}  // namespace tallyslip::gui
