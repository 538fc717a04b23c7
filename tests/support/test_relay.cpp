/*
 * Runs a TLS WebSocket server on a thread of its own, so a test can play the far side of a
 * connection and look at what its clients did. The TestRelay methods forward to Server, which
 * hands socket work to the relay thread through on_thread() and waits for it. Qt's signals are
 * handled on that same thread and write what happened into records_, which the test reads under
 * mutex_. A client's index is its place in order of acceptance and is the same in sockets_ and
 * records_. freeze() halts the relay thread, so calls that need it block until thaw().
 */
#include "support/test_relay.hpp"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tallyslip::testing {

class TestRelay::Server {
public:
    // Reads the certificate and key on the caller's thread, then starts the relay thread and
    // builds the server there. When it returns, the port is known and connections are being
    // accepted.
    Server(const IssuedCert& identity, std::vector<std::string> greeting) : greeting_(std::move(greeting)) {
        const auto certs = QSslCertificate::fromPath(QString::fromStdString(identity.cert_file.string()));
        QFile key_file(QString::fromStdString(identity.key_file.string()));
        if (certs.isEmpty() || !key_file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the relay's certificate or key");
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certs.first());
        tls.setPrivateKey(QSslKey(&key_file, QSsl::Ec, QSsl::Pem));
        // This concerns the client's side only: the relay asks for no client certificate, while
        // clients can still verify the one it presents.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);

        thread_.setObjectName(QStringLiteral("test relay"));
        thread_.start();
        // Must come before the first on_thread(): the work is delivered to the thread home_ lives
        // in, and a blocking call to the caller's own thread would deadlock.
        home_.moveToThread(&thread_);
        on_thread([&] {
            // Created on the relay thread because a QObject and its parent must live in the same
            // thread.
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
            // Port 0 lets the system pick a free one. It is kept in port_ so that listen_again()
            // can return to the same address.
            listen(0);
            port_ = server_->serverPort();
        });
    }

    ~Server() {
        // Without this a frozen relay thread would never reach the work below, and the destructor
        // would wait forever.
        thaw();
        on_thread([&] {
            for (QWebSocket* s : sockets_) {
                if (s) s->abort();
            }
            // The sockets are children of the server in Qt's object tree, so they go first;
            // deleting the server first would delete them too and leave these pointers dangling.
            for (QWebSocket* s : sockets_) delete s;
            sockets_.clear();
            delete server_;
            server_ = nullptr;
        });
        thread_.quit();
        thread_.wait();
    }

    int port() const { return port_; }

    // Counts every connection accepted so far, ended ones included, so the number never falls.
    // open_connections() leaves out the ended ones.
    int client_count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(records_.size());
    }
    int open_connections() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(
            std::count_if(records_.begin(), records_.end(), [](const ClientRecord& r) { return !r.ended; }));
    }
    int handshake_failures() const {
        std::lock_guard lock(mutex_);
        return handshake_failures_;
    }
    // Gives a copy, a snapshot that later events do not change. An unknown index throws
    // std::out_of_range.
    ClientRecord client(int index) const {
        std::lock_guard lock(mutex_);
        return records_.at(static_cast<std::size_t>(index));
    }

    // All messages go out in one run on the relay thread, in order, and flush() pushes them
    // towards the network without waiting for the event loop. An unknown index throws in the
    // caller.
    void send(int index, const std::vector<std::string>& messages) {
        on_thread([&] {
            QWebSocket* s = socket(index);
            for (const auto& m : messages) s->sendTextMessage(QString::fromStdString(m));
            s->flush();
        });
    }
    // The sleeps are on the relay thread itself, so for that time it neither reads, accepts nor
    // answers anyone. The caller is blocked as well: 50 ms before and 200 ms after make the call
    // last at least 250 ms.
    void send_between_stalls(int index, const std::vector<std::string>& messages, std::chrono::milliseconds before,
                             std::chrono::milliseconds after) {
        on_thread([&] {
            std::this_thread::sleep_for(before);
            QWebSocket* s = socket(index);
            for (const auto& m : messages) s->sendTextMessage(QString::fromStdString(m));
            s->flush();
            std::this_thread::sleep_for(after);
        });
    }
    // Starts the closing handshake and returns; the record shows the end only once the
    // disconnected signal has been handled.
    void close(int index, int code, const std::string& reason) {
        on_thread([&] {
            socket(index)->close(static_cast<QWebSocketProtocol::CloseCode>(code), QString::fromStdString(reason));
        });
    }
    void drop(int index) {
        on_thread([&] {
            QWebSocket* s = socket(index);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // abort() discards whatever is still buffered, so earlier messages are pushed out
            // first. The deadline keeps a client that has stopped reading from holding the relay
            // thread for good.
            while (s->bytesToWrite() > 0 && s->state() == QAbstractSocket::ConnectedState &&
                   std::chrono::steady_clock::now() < deadline) {
                s->flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            s->abort();
        });
    }

    // The aborted sockets stay in sockets_, so indexes keep their meaning. After listen_again()
    // new clients continue the count: with two before, the next is index 2.
    void stop() {
        on_thread([&] {
            server_->close();
            for (QWebSocket* s : sockets_) s->abort();
        });
    }
    void listen_again() {
        on_thread([&] { listen(port_); });
    }

    void freeze() {
        {
            std::lock_guard lock(freeze_mutex_);
            if (frozen_) return;
            frozen_ = true;
        }
        // Queued, not waited for: the relay's thread stops where it stands
        // once it gets there.
        QMetaObject::invokeMethod(
            &home_,
            [this] {
                // The wait holds freeze_mutex_ only, never mutex_, so counts and records can still
                // be read while frozen. If thaw() came before this step ran, it passes straight
                // through.
                std::unique_lock lock(freeze_mutex_);
                thawed_.wait(lock, [this] { return !frozen_; });
            },
            Qt::QueuedConnection);
    }
    void thaw() {
        std::lock_guard lock(freeze_mutex_);
        frozen_ = false;
        thawed_.notify_all();
    }

private:
    // Runs `work` on the relay's thread and waits; its failure comes back.
    template <typename F>
    void on_thread(F&& work) {
        // An exception must not travel through Qt's event loop, so it is carried across here and
        // thrown again in the caller. The blocking call keeps `failure` and `work` alive while the
        // relay thread uses them. Never call this from the relay thread, which would then wait for
        // itself.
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

    void listen(int port) {
        if (!server_->listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
            throw std::runtime_error("the test relay cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                     server_->errorString().toStdString());
        }
    }

    // Call on the relay thread only, as sockets_ has no lock.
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
                // Both lists grow only here, in the same step, which keeps their indexes equal.
                // The handlers below capture the index and not a reference, because records_ may
                // move its elements when it grows.
                index = records_.size();
                records_.emplace_back();
                records_.back().connected_at = std::chrono::steady_clock::now();
            }
            sockets_.push_back(s);
            QObject::connect(s, &QWebSocket::textMessageReceived, &home_, [this, index](const QString& m) {
                std::lock_guard lock(mutex_);
                ClientRecord& r = records_[index];
                if (r.received.empty()) r.first_received_at = std::chrono::steady_clock::now();
                r.received.push_back(m.toStdString());
            });
            QObject::connect(s, &QWebSocket::disconnected, &home_, [this, index, s] {
                std::lock_guard lock(mutex_);
                ClientRecord& r = records_[index];
                r.ended = true;
                r.ended_at = std::chrono::steady_clock::now();
                // This code stands for a connection that ended without a close frame. The record's
                // close_code and close_reason are then left as they were, which tells a drop from
                // a proper close.
                if (s->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection) {
                    r.close_code = static_cast<int>(s->closeCode());
                    r.close_reason = s->closeReason().toStdString();
                }
            });
            // Sent once the handlers are connected, and ahead of anything from send(), which has
            // to wait for this step to end.
            for (const auto& m : greeting_) s->sendTextMessage(QString::fromStdString(m));
            s->flush();
        }
    }

    std::vector<std::string> greeting_;
    QThread thread_;
    // Context object for the handlers and queued work: they run on the thread it has been moved
    // to.
    QObject home_;
    QWebSocketServer* server_ = nullptr;
    std::vector<QWebSocket*> sockets_;  // relay thread only
    int port_ = 0;

    // Guards records_ and handshake_failures_, written on the relay thread and read from the
    // test's.
    mutable std::mutex mutex_;
    std::vector<ClientRecord> records_;
    int handshake_failures_ = 0;

    std::mutex freeze_mutex_;
    std::condition_variable thawed_;
    bool frozen_ = false;
};

TestRelay::TestRelay(const IssuedCert& identity, std::vector<std::string> greeting)
    : server_(std::make_unique<Server>(identity, std::move(greeting))) {}
// Defined here, where Server is a complete type, as deleting it through the smart pointer
// requires.
TestRelay::~TestRelay() = default;

int TestRelay::port() const { return server_->port(); }
std::string TestRelay::url(const std::string& path) const { return "wss://127.0.0.1:" + std::to_string(port()) + path; }
int TestRelay::client_count() const { return server_->client_count(); }
int TestRelay::open_connections() const { return server_->open_connections(); }
int TestRelay::handshake_failures() const { return server_->handshake_failures(); }
TestRelay::ClientRecord TestRelay::client(int index) const { return server_->client(index); }
void TestRelay::send(int index, const std::vector<std::string>& messages) { server_->send(index, messages); }
void TestRelay::send_between_stalls(int index, const std::vector<std::string>& messages,
                                    std::chrono::milliseconds before, std::chrono::milliseconds after) {
    server_->send_between_stalls(index, messages, before, after);
}
void TestRelay::close(int index, int code, const std::string& reason) { server_->close(index, code, reason); }
void TestRelay::drop(int index) { server_->drop(index); }
void TestRelay::stop() { server_->stop(); }
void TestRelay::listen_again() { server_->listen_again(); }
void TestRelay::freeze() { server_->freeze(); }
void TestRelay::thaw() { server_->thaw(); }

}  // namespace tallyslip::testing
