#include "gui/live/relay_connection.hpp"

// Before any Qt header: Qt defines "emit" as a macro.
#include "tallyslip/system/log.hpp"

#include <QEventLoop>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QThread>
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

}  // namespace

RelayConnection::RelayConnection(std::optional<std::string> url, Callbacks callbacks)
    : url_(std::move(url)), callbacks_(std::move(callbacks)) {}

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
        if (!problem.empty()) report_error(problem);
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

    std::string tls_problems;
    bool closing_handshake = false;
    QObject::connect(&socket, &QWebSocket::connected, &context, [this] { handle_open(); });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &context,
                     [this](const QString& message) { handle_message(message); });
    QObject::connect(&socket, &QWebSocket::sslErrors, &context, [&](const QList<QSslError>& errors) {
        for (const QSslError& e : errors) {
            tls_problems += tls_problems.empty() ? "" : "; ";
            tls_problems += e.errorString().toStdString();
        }
    });
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                     [&](QAbstractSocket::SocketError) {
                         report_error(tls_problems.empty()
                                          ? socket.errorString().toStdString()
                                          : "the relay's certificate was refused: " + tls_problems);
                     });
    QObject::connect(&socket, &QWebSocket::aboutToClose, &context, [&] { closing_handshake = true; });
    QObject::connect(&socket, &QWebSocket::stateChanged, &context, [&](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState) end_later();
    });

    {
        std::lock_guard lock(mutex_);
        run_context_ = &context;
    }
    socket.open(url);
    if (socket.state() == QAbstractSocket::UnconnectedState) end_later();
    loop.exec();
    {
        std::lock_guard lock(mutex_);
        run_context_ = nullptr;
    }
    if (closing_handshake) {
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
    if (close_requested()) {
        carry_out_close();
        return;
    }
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
