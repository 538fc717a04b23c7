#include "gui/live/receive_thread.hpp"

#include <QThread>

#include "gui/live/relay_connection.hpp"

namespace tallyslip::gui {
namespace {

class ReceiveThread : public QThread {
public:
    ReceiveThread(std::shared_ptr<RelayConnection> connection, std::string ca_file)
        : connection_(std::move(connection)), ca_file_(std::move(ca_file)) {}

protected:
    void run() override {
        connection_->run_forever(ca_file_);
        // The connection, and whatever its callbacks hold, goes with the run
        // rather than with the thread object, which the event-loop thread
        // deletes later.
        connection_.reset();
    }

private:
    std::shared_ptr<RelayConnection> connection_;
    std::string ca_file_;
};

}  // namespace

void start_receive_thread(std::shared_ptr<RelayConnection> connection, std::string ca_file) {
    auto* thread = new ReceiveThread(std::move(connection), std::move(ca_file));
    thread->setObjectName(QStringLiteral("relay receive"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

}  // namespace tallyslip::gui
