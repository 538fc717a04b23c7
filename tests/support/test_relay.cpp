#include "support/test_relay.hpp"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <mutex>
#include <stdexcept>

namespace tallyslip::testing {

class TestRelay::Server {
public:
    Server(const IssuedCert& identity, std::vector<std::string> greeting) : greeting_(std::move(greeting)) {
        const auto certs = QSslCertificate::fromPath(QString::fromStdString(identity.cert_file.string()));
        QFile key_file(QString::fromStdString(identity.key_file.string()));
        if (certs.isEmpty() || !key_file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the relay's certificate or key");
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certs.first());
        tls.setPrivateKey(QSslKey(&key_file, QSsl::Ec, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);

        thread_.setObjectName(QStringLiteral("test relay"));
        thread_.start();
        home_.moveToThread(&thread_);
        on_thread([&] {
            server_ = new QWebSocketServer(QStringLiteral("test relay"), QWebSocketServer::SecureMode, &home_);
            server_->setSslConfiguration(tls);
            QObject::connect(server_, &QWebSocketServer::newConnection, &home_, [this] { accept(); });
            QObject::connect(server_, &QWebSocketServer::peerVerifyError, &home_, [this](const QSslError&) {
                std::lock_guard lock(mutex_);
                ++handshake_failures_;
            });
            QObject::connect(server_, &QWebSocketServer::sslErrors, &home_, [this](const QList<QSslError>&) {
                std::lock_guard lock(mutex_);
                ++handshake_failures_;
            });
            if (!server_->listen(QHostAddress::LocalHost, 0)) {
                throw std::runtime_error("the test relay cannot listen: " + server_->errorString().toStdString());
            }
            port_ = server_->serverPort();
        });
    }

    ~Server() {
        on_thread([&] {
            for (QWebSocket* s : sockets_) {
                if (s) s->abort();
            }
            for (QWebSocket* s : sockets_) delete s;
            sockets_.clear();
            delete server_;
            server_ = nullptr;
        });
        thread_.quit();
        thread_.wait();
    }

    int port() const { return port_; }

    int client_count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(records_.size());
    }
    int handshake_failures() const {
        std::lock_guard lock(mutex_);
        return handshake_failures_;
    }
    ClientRecord client(int index) const {
        std::lock_guard lock(mutex_);
        return records_.at(static_cast<std::size_t>(index));
    }

    void send(int index, const std::vector<std::string>& messages) {
        on_thread([&] {
            QWebSocket* s = socket(index);
            for (const auto& m : messages) s->sendTextMessage(QString::fromStdString(m));
            s->flush();
        });
    }
    void close(int index, int code, const std::string& reason) {
        on_thread([&] {
            socket(index)->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
        });
    }
    void drop(int index) {
        on_thread([&] { socket(index)->abort(); });
    }

private:
    // Runs `work` on the relay's thread and waits; its failure comes back.
    template <typename F>
    void on_thread(F&& work) {
        std::exception_ptr failure;
        QMetaObject::invokeMethod(
            &home_,
            [&] {
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure) std::rethrow_exception(failure);
    }

    QWebSocket* socket(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= sockets_.size()) {
            throw std::out_of_range("the test relay has no client " + std::to_string(index));
        }
        return sockets_[static_cast<std::size_t>(index)];
    }

    void accept() {
        while (QWebSocket* s = server_->nextPendingConnection()) {
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                index = records_.size();
                records_.emplace_back();
                records_.back().connected_at = std::chrono::steady_clock::now();
            }
            sockets_.push_back(s);
            QObject::connect(s, &QWebSocket::textMessageReceived, &home_, [this, index](const QString& m) {
                std::lock_guard lock(mutex_);
                records_[index].received.push_back(m.toStdString());
            });
            QObject::connect(s, &QWebSocket::disconnected, &home_, [this, index, s] {
                std::lock_guard lock(mutex_);
                ClientRecord& r = records_[index];
                r.ended = true;
                r.ended_at = std::chrono::steady_clock::now();
                if (s->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection) {
                    r.close_code = static_cast<int>(s->closeCode());
                    r.close_reason = s->closeReason().toStdString();
                }
            });
            for (const auto& m : greeting_) s->sendTextMessage(QString::fromStdString(m));
            s->flush();
        }
    }

    std::vector<std::string> greeting_;
    QThread thread_;
    QObject home_;
    QWebSocketServer* server_ = nullptr;
    std::vector<QWebSocket*> sockets_;  // relay thread only
    int port_ = 0;

    mutable std::mutex mutex_;
    std::vector<ClientRecord> records_;
    int handshake_failures_ = 0;
};

TestRelay::TestRelay(const IssuedCert& identity, std::vector<std::string> greeting)
    : server_(std::make_unique<Server>(identity, std::move(greeting))) {}
TestRelay::~TestRelay() = default;

int TestRelay::port() const { return server_->port(); }
std::string TestRelay::url(const std::string& path) const {
    return "wss://127.0.0.1:" + std::to_string(port()) + path;
}
int TestRelay::client_count() const { return server_->client_count(); }
int TestRelay::handshake_failures() const { return server_->handshake_failures(); }
TestRelay::ClientRecord TestRelay::client(int index) const { return server_->client(index); }
void TestRelay::send(int index, const std::vector<std::string>& messages) { server_->send(index, messages); }
void TestRelay::close(int index, int code, const std::string& reason) { server_->close(index, code, reason); }
void TestRelay::drop(int index) { server_->drop(index); }

}  // namespace tallyslip::testing
