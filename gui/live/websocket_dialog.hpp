#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QCloseEvent;
class QLabel;
class QPushButton;

namespace tallyslip::gui {

class App;
class RelayConnection;

// The live-order dialog: Connect opens a connection to the order relay and
// starts a browser sign-in; once someone is signed in it announces the user
// to the relay, and from then on every "chat" order the relay pushes is
// rendered, shown in the main window's preview and printed, numbered 1, 2,
// 3 ... per dialog.
//
// The dialog's widgets live on the event-loop thread. The relay connection
// runs on a receive thread of its own and the sign-in callback on a thread
// of the sign-in listener; both hand every widget change to the event-loop
// thread and wait for it, and a change meant for a closed dialog fails the
// step that asked for it. What those threads need outlives the dialog
// (the Session), so closing never waits for them.
class WebsocketDialog : public QWidget {
    Q_OBJECT
public:
    // A secondary window over `master`, the main window whose preview shows
    // the live orders; `flags` go to the window as they are.
    explicit WebsocketDialog(App* master, Qt::WindowFlags flags = {});
    ~WebsocketDialog() override;

    void create_widgets();
    // The Close button and the window's own close control: closes the
    // connection without waiting for its thread, then destroys the dialog.
    void close();
    // The sign-in callback: stores the identity, logs it and shows the
    // e-mail address. Runs on a listener thread; throws when the dialog is
    // gone (the identity is stored all the same).
    void login_callback(const std::optional<std::string>& user_id, const std::optional<std::string>& email);
    // Starts the sign-in on a detached thread. A sign-in that cannot start
    // (another window holds the listener's port) is shown in an error box.
    void start_oauth_login();
    // The Connect button: a new relay connection (replacing, not closing,
    // the one before), a new sign-in and a receive thread. Returns at once.
    void connect();

    // The callbacks of the relay connection, on its receive thread.
    void on_open(RelayConnection& ws);
    void on_message(RelayConnection& ws, const std::string& message);
    void on_error(RelayConnection& ws, const std::string& error);
    void on_close(RelayConnection& ws, std::optional<int> close_status_code, std::optional<std::string> close_msg);

    App* app() const { return app_; }
    // The current relay connection; null until Connect.
    std::shared_ptr<RelayConnection> ws() const { return ws_; }
    // The number the next live order gets.
    long long order_number() const;

    QLabel* label = nullptr;
    QLabel* label_printing = nullptr;
    QPushButton* connect_button = nullptr;
    QPushButton* button = nullptr;

    class Session;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    App* app_;
    std::shared_ptr<RelayConnection> ws_;
    std::shared_ptr<Session> session_;
    bool closed_ = false;
};

// "Printing order <n>..."
std::string printing_text(long long order_number);

namespace testing_hooks {
// How long the receive thread pauses between two looks at the signed-in
// identity (one second unless changed).
void set_sign_in_poll_interval(std::chrono::milliseconds interval);
}  // namespace testing_hooks

}  // namespace tallyslip::gui
