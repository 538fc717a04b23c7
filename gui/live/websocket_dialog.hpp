#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gui/live/connection_state.hpp"
#include "gui/live/relay_connection.hpp"
#include "gui/printing/desktop_receipt_job.hpp"

class QCloseEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace tallyslip::gui {

// The live-order dialog: Connect opens a connection to the order relay and
// starts a browser sign-in; once someone is signed in it announces the user
// to the relay, and from then on every "chat" order the relay pushes is
// rendered, shown in the main window's preview and printed, numbered 1, 2,
// 3 ... per dialog.
//
// A dialog has at most one relay connection at a time. Whether one is
// started, closed or retried is decided by its ConnectionStateMachine alone;
// the dialog feeds it what happens (the buttons, the connection's open and
// end, the retry timer) and carries out what it returns. After an end the
// operator did not ask for, a new connection follows with back-off; it
// announces the signed-in user again without a new sign-in, and the order
// numbers go on. Under "Logged in as ..." the dialog shows where the
// connection stands.
//
// The dialog's widgets, the machine and the retry timer live on the
// event-loop thread. The relay connection runs on a receive thread of its
// own and the sign-in callback on a thread of the sign-in listener; both
// hand every widget change to the event-loop thread and wait for it, and a
// change meant for a closed dialog fails the step that asked for it. The
// connection's open and end reach the machine as events posted to the
// event-loop thread, carrying the connection's generation, so a late event
// of an earlier connection changes nothing. What those threads need
// outlives the dialog (the Session), so closing never waits for them.
class WebsocketDialog : public QWidget {
    Q_OBJECT
public:
    // A secondary window over `master`, the main window whose preview shows
    // the live orders; `flags` go to the window as they are.
    explicit WebsocketDialog(QWidget* master, Qt::WindowFlags flags = {});
    ~WebsocketDialog() override;

    void create_widgets();
    // The Close button and the window's own close control: ends the
    // connection in whatever state and cancels any reconnection, without
    // waiting for the connection's thread, then destroys the dialog.
    void close();
    // The sign-in callback: stores the identity, logs it and shows the
    // e-mail address. Runs on a listener thread; throws when the dialog is
    // gone (the identity is stored all the same).
    void login_callback(const std::optional<std::string>& user_id, const std::optional<std::string>& email);
    // Starts the sign-in on a detached thread. A sign-in that cannot start
    // (another window holds the listener's port) is shown in an error box.
    void start_oauth_login();
    // The Connect button: reads the relay settings, starts a relay
    // connection and a browser sign-in, and returns at once. Does nothing
    // while a connection is being set up, open or waiting to reconnect.
    void connect();

    QWidget* app() const { return app_; }
    // The latest relay connection; null until Connect.
    std::shared_ptr<RelayConnection> ws() const { return ws_; }
    // The number the next live order gets.
    long long order_number() const;
    // Where the connection stands, and in the operator's words.
    live::State connection_state() const { return machine_.state(); }
    std::string connection_text() const { return machine_.text(); }

    QLabel* label = nullptr;
    QLabel* label_state = nullptr;  // the connection's state, in the operator's words
    QLabel* label_printing = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* button = nullptr;

    class Session;

Q_SIGNALS:
    // Where the connection stands changed: the text under "Logged in as ...".
    void connection_changed(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Hands `event` to the machine and carries out its actions in order.
    void handle(const live::Event& event);
    void carry_out(const live::Action& action, bool operator_connect);
    void start_connection(live::Generation generation, bool operator_connect);

    QWidget* app_;
    std::shared_ptr<Session> session_;
    live::ConnectionStateMachine machine_;
    QTimer* retry_timer_ = nullptr;
    live::Generation retry_generation_ = 0;
    // What the latest Connect read from the settings; its reconnections use
    // the same.
    std::optional<std::string> url_;
    RelayConnection::KeepAlive keep_alive_;
    std::shared_ptr<RelayConnection> ws_;
    live::Generation ws_generation_ = 0;
};

namespace testing_hooks {
// How long the receive thread pauses between two looks at the signed-in
// identity (one second unless changed).
void set_sign_in_poll_interval(std::chrono::milliseconds interval);
// Every reconnection delay the state machine asks for is multiplied by
// `scale` (1 unless changed), so that tests go through the back-off steps
// in milliseconds.
void set_backoff_scale(double scale);
// How long one second of the ping_seconds setting lasts, and how long the
// relay has to answer (1 s and 10 s unless changed).
void set_keep_alive_timing(std::chrono::milliseconds ping_second, std::chrono::milliseconds answer_deadline);
}  // namespace testing_hooks

}  // namespace tallyslip::gui
