// The live-order dialog against a TLS WebSocket relay on loopback and the
// virtual printer: the sign-in wait and the one auth request, one
// connection per dialog, the failures and the state shown, reconnection
// after every way a relay can go away, and closing at awkward moments.

#include <csignal>

#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "gui/live/live_dialog_fixture.hpp"
#include "gui/main_window/file_menu.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "gui/orders/orders_window.hpp"
#include "support/gui_test_util.hpp"
#include "tallyslip/order/receipt_label.hpp"
#include "tallyslip/queue/order_queue.hpp"

using gui::live::State;
using namespace std::chrono_literals;

namespace {

// Whether some message in `messages` starts with `prefix`.
bool has_prefix(const std::vector<std::string>& messages, const std::string& prefix) {
    return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
}

}  // namespace

class TestWebsocketDialog : public QObject, LiveDialogFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { set_up_once(); }
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void dialog_as_it_opens() {
        WebsocketDialog dialog(app_.get());
        QCOMPARE(dialog.windowTitle(), QString("Websocket"));
        QCOMPARE(dialog.size(), QSize(400, 300));
        QVERIFY(dialog.isWindow());
        QCOMPARE(dialog.app(), static_cast<QWidget*>(app_.get()));
        QCOMPARE(dialog.ws(), nullptr);
        QCOMPARE(dialog.order_number(), 1LL);
        QCOMPARE(dialog.label->text(), QString("Websocket"));
        QCOMPARE(dialog.label_state->text(), QString("Not connected"));
        QCOMPARE(dialog.label_printing->text(), QString("Waiting..."));
        QCOMPARE(dialog.connect_button->text(), QString("Connect"));
        QVERIFY(dialog.connect_button->isEnabled());
        QCOMPARE(dialog.button->text(), QString("Close"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        int above = -1;
        for (QWidget* w : {static_cast<QWidget*>(dialog.label), static_cast<QWidget*>(dialog.label_state),
                           static_cast<QWidget*>(dialog.label_printing), static_cast<QWidget*>(dialog.connect_button),
                           static_cast<QWidget*>(dialog.button)}) {
            QVERIFY(w->geometry().top() > above);
            above = w->geometry().bottom();
            QVERIFY(w->width() > 350);  // stretched across the dialog
        }
    }

    void no_auth_request_before_a_user_id_then_exactly_one() {
        TestRelay relay(relay_id_);
        set_config_value("websocket", "url", relay.url());
        const LogTail log = tail();
        const int sign_ins = sign_ins_;
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        QVERIFY(dialog->ws() != nullptr);
        QVERIFY(wait_until([&] { return log.count("waiting login") >= 3; }));
        QCOMPARE(relay.client_count(), 1);
        QVERIFY(relay.client(0).received.empty());
        QVERIFY(wait_until([&] { return sign_ins_.load() == sign_ins + 1; }));

        // A sign-in without a user id leaves the connection waiting.
        sign_in(*dialog, "", "nobody@shop.example");
        const int waits = log.count("waiting login");
        QVERIFY(wait_until([&] { return log.count("waiting login") >= waits + 3; }));
        QVERIFY(relay.client(0).received.empty());

        sign_in(*dialog, "사용자-7", "kim@shop.example");
        QCOMPARE(dialog->label->text(), QString("Logged in as kim@shop.example"));
        QVERIFY(wait_until([&] { return relay.client(0).received.size() == 1; }));
        QCOMPARE(relay.client(0).received.front(),
                 std::string("{\"type\": \"auth-request\", \"data\": \"\\uc0ac\\uc6a9\\uc790-7\"}"));

        // Connected is told on the event loop: waited for before the relay
        // sends, so that its log line comes before the order's.
        QVERIFY(wait_until([&] { return dialog->label_state->text() == "Connected"; }));

        // Orders after the announcement draw no second one.
        const int pages_before = pages();
        relay.send(0, {chat(numbered_order(1))});
        QVERIFY(wait_until([&] { return pages() == pages_before + 1; }));
        QVERIFY(wait_until([&] { return log.has("Printing order 1..."); }));
        QVERIFY(wait_until([&] { return dialog->label_printing->text() == "Waiting..."; }));
        QCOMPARE(relay.client(0).received.size(), std::size_t(1));

        auto m = log.messages();
        COMPARE_LINES(std::vector<std::string>(m.begin(), m.begin() + 5),
                      (std::vector<std::string>{"relay connection 1: Connecting... (Connect pressed)", "connecting...",
                                                "connected", "### open ###", "waiting login"}));
        COMPARE_LINES(slice(m, "sending auth request...", 2),
                      (std::vector<std::string>{"sending auth request...", "relay connection 1: Connected"}));
        auto after = slice(m, "Logged in user: 사용자-7", 3);
        QCOMPARE(after, (std::vector<std::string>{"Logged in user: 사용자-7", "Logged in user: 사용자-7",
                                                  "sending auth request..."}));
        QCOMPARE(log.count("Logged in user: "), 1);  // the empty user id
        close_and_wait(dialog, log);
    }

    void connect_without_a_relay_url() {
        set_config_value("websocket", "url", "");
        const LogTail log = tail();
        const int sign_ins = sign_ins_;
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        // A fault of the settings: no retry, Connect enabled again.
        QVERIFY(wait_until([&] { return dialog->connection_state() == State::ended; }));
        COMPARE_LINES(
            log.messages(),
            (std::vector<std::string>{"relay connection 1: Connecting... (Connect pressed)", "connecting...",
                                      "connected", "### error ### no relay URL is set", "### closed ### (none) (none)",
                                      "relay connection 1: Not connected: no relay URL is set"}));
        QVERIFY(wait_until([&] { return sign_ins_.load() == sign_ins + 1; }));  // the browser opens all the same
        QCOMPARE(dialog->label->text(), QString("Websocket"));
        QCOMPARE(dialog->label_state->text(), QString("Not connected: no relay URL is set"));
        QCOMPARE(dialog->label_printing->text(), QString("Waiting..."));
        QVERIFY(dialog->connect_button->isEnabled());
        dialog->close();
    }

    void a_ping_seconds_setting_that_is_not_a_number() {
        set_config_value("websocket", "url", "wss://127.0.0.1:9/dev");
        set_config_value("websocket", "ping_seconds", "half a minute");
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        QVERIFY(wait_until([&] { return dialog->connection_state() == State::ended; }));
        const std::string cause = "ping_seconds in section [websocket] of " + get_config_file_path_by_platform() +
                                  " must be a whole number of seconds up to 999999 (0 turns the pings off), "
                                  "not \"half a minute\"";
        COMPARE_LINES(log.messages(), (std::vector<std::string>{"relay connection 1: Connecting... (Connect pressed)",
                                                                "connecting...", "### error ### " + cause,
                                                                "relay connection 1: Not connected: " + cause}));
        QCOMPARE(dialog->ws(), nullptr);
        QVERIFY(dialog->connect_button->isEnabled());
        dialog->close();
    }

    void a_relay_whose_certificate_comes_from_another_ca() {
        TestRelay relay(other_relay_id_);
        set_config_value("websocket", "url", relay.url());
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        // Retried only once a minute, and the operator is told so.
        QVERIFY(wait_until([&] { return dialog->connection_state() == State::waiting_to_reconnect; }));
        const std::string refused =
            "the relay's certificate was refused: The issuer certificate of a locally "
            "looked up certificate could not be found; No certificates could be verified";
        const auto m = log.messages();
        COMPARE_LINES(
            std::vector<std::string>(m.begin(), m.end() - 1),
            (std::vector<std::string>{"relay connection 1: Connecting... (Connect pressed)", "connecting...",
                                      "connected", "### error ### " + refused, "### closed ### (none) (none)"}));
        // "Reconnecting in N s", N a minute give or take a fifth.
        const std::string head = "relay connection 1: Reconnecting in ";
        const std::string tail =
            " s (attempt 1): " + refused + " (retried once a minute until the certificate is accepted)";
        const std::string& line = m.back();
        QVERIFY2(line.size() > head.size() + tail.size() && line.rfind(head, 0) == 0 &&
                     line.compare(line.size() - tail.size(), tail.size(), tail) == 0,
                 line.c_str());
        const int seconds = std::stoi(line.substr(head.size(), line.size() - head.size() - tail.size()));
        QVERIFY2(seconds >= 48 && seconds <= 72, line.c_str());
        QCOMPARE(dialog->label_state->text().toStdString(), line.substr(std::string("relay connection 1: ").size()));
        QCOMPARE(relay.client_count(), 0);
        QCOMPARE(dialog->label->text(), QString("Websocket"));
        QCOMPARE(dialog->label_printing->text(), QString("Waiting..."));
        dialog->close();
    }

    void a_second_dialog_authenticates_at_once_with_the_earlier_identity() {
        TestRelay relay(relay_id_);
        auto* first = new WebsocketDialog(app_.get());
        sign_in(*first, "u-first", "first@shop.example");
        first->close();
        QVERIFY(wait_until([&] { return true; }));

        const LogTail log = tail();
        const int sign_ins = sign_ins_;
        WebsocketDialog* second = live_dialog(relay, 0);
        QVERIFY(second);
        QCOMPARE(relay.client(0).received.front(), std::string("{\"type\": \"auth-request\", \"data\": \"u-first\"}"));
        COMPARE_LINES(slice(log.messages(), "### open ###", 3),
                      (std::vector<std::string>{"### open ###", "Logged in user: u-first", "sending auth request..."}));
        QCOMPARE(log.count("waiting login"), 0);
        QVERIFY(wait_until([&] { return sign_ins_.load() == sign_ins + 1; }));
        QCOMPARE(second->label->text(), QString("Websocket"));

        // A sign-in completed in this dialog replaces the identity.
        sign_in(*second, "u-second", "second@shop.example");
        QCOMPARE(second->label->text(), QString("Logged in as second@shop.example"));
        const auto identity = gui::signed_in_identity();
        QCOMPARE(identity.logged_in_user, std::optional<std::string>("u-second"));
        QCOMPARE(identity.logged_in_email, std::optional<std::string>("second@shop.example"));
        close_and_wait(second, log);
    }

    // The sign-in shows nothing for a while, so a second press is natural:
    // it starts nothing, before the sign-in or after it.
    void connect_pressed_twice_makes_one_connection() {
        TestRelay relay(relay_id_);
        set_config_value("websocket", "url", relay.url());
        const LogTail log = tail();
        const int sign_ins = sign_ins_;
        const int pages_before = pages();
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        QVERIFY(!dialog->connect_button->isEnabled());
        QCOMPARE(dialog->label_state->text(), QString("Connecting..."));
        dialog->connect();
        dialog->connect_button->click();
        QVERIFY(wait_until([&] { return log.has("waiting login") && sign_ins_.load() == sign_ins + 1; }));
        dialog->connect();
        sign_in(*dialog, "u-1", "kim@shop.example");
        QVERIFY(wait_until([&] { return dialog->label_state->text() == "Connected"; }));
        QVERIFY(!dialog->connect_button->isEnabled());
        dialog->connect();

        std::vector<std::string> orders;
        for (int i = 1; i <= 10; ++i) orders.push_back(chat(numbered_order(i)));
        relay.send(0, orders);
        QVERIFY(wait_until([&] { return pages() == pages_before + 10 && dialog->order_number() == 11; }));
        keep_turning(300ms);  // room for a second connection or a second print, were there any
        QCOMPARE(pages(), pages_before + 10);
        COMPARE_LINES(printing_lines(log.messages()), printing_lines(1, 10));
        QCOMPARE(relay.client_count(), 1);
        QCOMPARE(relay.open_connections(), 1);
        QCOMPARE(relay.client(0).received, std::vector<std::string>{"{\"type\": \"auth-request\", \"data\": \"u-1\"}"});
        QCOMPARE(log.count("connecting..."), 1);
        QCOMPARE(sign_ins_.load(), sign_ins + 1);
        close_and_wait(dialog, log);
        QVERIFY(wait_until([&] { return relay.open_connections() == 0; }));
    }

    // Close ends the connection whatever its state: the relay is left with
    // no connection, and no connection or auth request follows.
    void closing_leaves_no_connection_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("connected") << "connected";
        QTest::newRow("waiting for the sign-in") << "waiting for the sign-in";
        QTest::newRow("waiting to reconnect") << "waiting to reconnect";
    }
    void closing_leaves_no_connection() {
        QFETCH(QString, state);
        TestRelay relay(relay_id_);
        gui::testing_hooks::set_backoff_scale(0.1);  // the first retry after 80 to 120 ms
        set_config_value("websocket", "url", relay.url());
        if (state != "waiting for the sign-in") gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        QPointer<WebsocketDialog> gone(dialog);
        dialog->connect();
        if (state == "waiting for the sign-in") {
            QVERIFY(wait_until([&] { return log.has("waiting login"); }));
            QCOMPARE(dialog->connection_state(), State::connecting);
        } else {
            QVERIFY(wait_until(
                [&] { return dialog->connection_state() == State::open && relay.client(0).received.size() == 1; }));
        }
        if (state == "waiting to reconnect") {
            relay.drop(0);
            QVERIFY(wait_until([&] { return dialog->connection_state() == State::waiting_to_reconnect; }));
        }
        const int clients = relay.client_count();
        const std::size_t auth_requests = relay.client(0).received.size();
        dialog->close();
        QVERIFY(!dialog->isVisible());  // returns at once, the dialog gone from the screen
        QVERIFY(wait_until([&] { return relay.open_connections() == 0 && !gone; }));
        // A sign-in that completes now announces nobody.
        gui::set_signed_in_identity("u-late", "late@shop.example");
        keep_turning(600ms);  // several retries' worth
        QCOMPARE(relay.client_count(), clients);
        QCOMPARE(relay.open_connections(), 0);
        QCOMPARE(relay.client(0).received.size(), auth_requests);
        QVERIFY(log.has("relay connection 1: Not connected: the dialog was closed"));
        QCOMPARE(log.count("connecting..."), 1);
    }

    // However the relay goes away, the dialog comes back: a new connection
    // with the same auth request and no new browser sign-in, the orders
    // pushed after it printed and numbered on from the last.
    void reconnecting_after_the_relay_went_away_data() {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("cause");
        QTest::newRow("closing handshake 1000") << "1000"
                                                << "the relay closed the connection (1000 bye)";
        QTest::newRow("closing handshake 1001") << "1001"
                                                << "the relay closed the connection (1001 going away)";
        QTest::newRow("bare TCP close") << "drop"
                                        << "The remote host closed the connection";
        QTest::newRow("restart on the same port") << "restart"
                                                  << "The remote host closed the connection";
        QTest::newRow("half-open (relay stopped)") << "freeze"
                                                   << "the relay did not answer a ping within 2 s";
    }
    void reconnecting_after_the_relay_went_away() {
        QFETCH(QString, end);
        QFETCH(QString, cause);
        TestRelay relay(relay_id_);
        gui::testing_hooks::set_backoff_scale(0.02);  // 1 s, 2 s, 4 s ... as 20 ms, 40 ms, 80 ms ...
        // A ping every 100 ms, 2 s for each answer: room for a slow build
        // (the sanitizers) to answer in time when the relay is there.
        gui::testing_hooks::set_keep_alive_timing(20ms, 2000ms);
        set_config_value("websocket", "ping_seconds", "5");
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        const int sign_ins = sign_ins_;
        const int pages_before = pages();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        QVERIFY(wait_until([&] { return sign_ins_.load() == sign_ins + 1; }));
        relay.send(0, {chat(numbered_order(1)), chat(numbered_order(2))});
        QVERIFY(wait_until([&] { return dialog->order_number() == 3 && pages() == pages_before + 2; }));

        const auto logged = [&](const std::string& prefix) {
            return wait_until([&] { return has_prefix(log.messages(), prefix); });
        };
        if (end == "1000") relay.close(0, 1000, "bye");
        if (end == "1001") relay.close(0, 1001, "going away");
        if (end == "drop") relay.drop(0);
        if (end == "restart") {
            relay.stop();
            // Back only once the dialog has found it gone for a while.
            QVERIFY(logged("relay connection 2: Reconnecting in 2 s (attempt 2): Connection refused"));
            relay.listen_again();
        }
        if (end == "freeze") {
            relay.freeze();
            // A relay that does not answer is not waited for either while
            // the connection is being made.
            QVERIFY(
                logged("relay connection 2: Reconnecting in 2 s (attempt 2): the relay did not complete "
                       "the connection within 2 s"));
            relay.thaw();
        }
        QVERIFY(logged("relay connection 1: Reconnecting in 1 s (attempt 1): " + cause.toStdString()));
        const int again = next_authenticated_client(relay, 0);
        QVERIFY(again > 0);
        QCOMPARE(relay.client(again).received, relay.client(0).received);
        QVERIFY(wait_until([&] { return dialog->label_state->text() == "Connected"; }));
        relay.send(again, {chat(numbered_order(3)), chat(numbered_order(4))});
        QVERIFY(wait_until([&] { return dialog->order_number() == 5 && pages() == pages_before + 4; }));
        COMPARE_LINES(printing_lines(log.messages()), printing_lines(1, 4));
        QCOMPARE(relay.open_connections(), 1);
        QCOMPARE(sign_ins_.load(), sign_ins + 1);
        QVERIFY(!dialog->connect_button->isEnabled());
        close_and_wait(dialog, log);
        QVERIFY(wait_until([&] { return relay.open_connections() == 0; }));
    }

    // A printer that cannot take the order: the order keeps its number and
    // waits, and prints in full once the printer is back.
    void a_printer_that_refuses_holds_the_order_until_it_is_back() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        gui_test_env().set_printer();  // a port that refuses
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        const int pages_before = pages();
        relay.send(0, {chat(numbered_order(1))});
        QVERIFY(wait_until([&] { return gui::desktop_printing().worker().status().failure.has_value(); }));
        // The status line at the window's foot says so, with what waits.
        QVERIFY(wait_until([&] {
            const QString line = app_->printing_status_label()->text();
            return line.startsWith("Printer not reachable: ") &&
                   line.contains(QString::fromStdString("— " + receipt_label(1, numbered_order(1)) + " waiting"));
        }));
        QCOMPARE(dialog->order_number(), 2LL);
        // Shown on the event loop once the worker says so: waited for, not read once.
        QVERIFY(wait_until([&] { return dialog->label_printing->text() == "Printing order 1..."; }));
        QVERIFY(log.has("Printing order 1..."));

        gui_test_env().set_printer(printer_->address());
        relay.send(0, {chat(numbered_order(2))});
        gui::desktop_printing().worker().retry_now();
        QVERIFY(
            wait_until([&] { return pages() == pages_before + 2 && dialog->label_printing->text() == "Waiting..."; }));
        QCOMPARE(printing_lines(log.messages()).back(), gui::printing_text(2));
        QVERIFY(!gui::desktop_printing().worker().status().failure);
        close_and_wait(dialog, log);
    }

    void a_printer_that_cannot_be_chosen_holds_the_order_until_mended() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        set_config_value("printer", "network_ip", "");
        set_config_value("printer", "vendor_id", "zz");
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        relay.send(0, {chat(numbered_order(1))});
        QVERIFY(wait_until([&] {
            return log.has("Failed to print image: " + receipt_label(1, numbered_order(1)) +
                           ": Vendor ID and Product ID must be in hexadecimal format");
        }));
        // Shown on the event loop once the worker says so: waited for, not read once.
        QVERIFY(wait_until([&] { return dialog->label_printing->text() == "Printing order 1..."; }));

        set_config_value("printer", "vendor_id", "0x1fc9");
        gui_test_env().set_printer(printer_->address());
        const int pages_before = pages();
        relay.send(0, {chat(numbered_order(2))});
        gui::desktop_printing().worker().retry_now();
        QVERIFY(wait_until([&] { return dialog->order_number() == 3 && pages() == pages_before + 2; }));
        QCOMPARE(log.count("Printing order 1..."), 2);
        QCOMPARE(log.count("Printing order 2..."), 1);
        close_and_wait(dialog, log);
    }

    void closing_while_waiting_for_the_sign_in() {
        TestRelay relay(relay_id_);
        set_config_value("websocket", "url", relay.url());
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        QVERIFY(wait_until([&] { return log.has("waiting login"); }));
        dialog->close();
        // The relay sees the close at once, while the wait goes on.
        QVERIFY(wait_until([&] { return relay.client(0).ended; }));
        QCOMPARE(relay.client(0).close_code, std::optional<int>(1000));
        QVERIFY(!log.has("### closed ### 1000 "));
        QVERIFY(log.has("closing..."));

        // The sign-in completes later: the identity is kept, the label
        // change fails (the browser gets the failure page), and the wait
        // ends in a send that fails.
        const gui::SignInResult callback = last_sign_in();
        QCOMPARE(on_other_thread([&] { callback("u-late", "late@shop.example"); }),
                 std::string("cannot show the signed-in user: the window has been closed"));
        QCOMPARE(gui::signed_in_identity().logged_in_user, std::optional<std::string>("u-late"));
        QVERIFY(wait_until([&] { return log.has("### closed ### 1000 "); }));
        const auto m = log.messages();
        COMPARE_LINES(
            std::vector<std::string>(m.end() - 3, m.end()),
            (std::vector<std::string>{"sending auth request...", "### error ### the connection to the relay is closed",
                                      "### closed ### 1000 "}));
        QCOMPARE(log.count("Logged in user: u-late"), 2);
        QVERIFY(relay.client(0).received.empty());
    }

    void a_dialog_closed_while_an_order_waits_for_the_window() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        const int pages_before = pages();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        const std::string order = chat(numbered_order(1));
        relay.send(0, {order});
        // Without turning the event loop: the receive thread gets as far as
        // its first widget step and waits there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Its data line follows the message line, just before that step.
        while (!log.has(order) || log.messages().back() == order) {
            QVERIFY(std::chrono::steady_clock::now() < deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        dialog->close();
        QVERIFY(wait_until([&] { return log.has("### closed ### 1000 "); }));
        // Received is queued: the order prints without its window.
        QVERIFY(wait_until([&] { return pages() == pages_before + 1; }));
        QVERIFY(log.has("cannot show the printing text: the window has been closed"));
        QVERIFY(log.has("Printing order 1..."));
        QVERIFY(wait_until([&] { return relay.open_connections() == 0; }));
    }

    // Orders an earlier run received and never printed: offered at start;
    // Yes prints them in the order received, No leaves them waiting.
    void orders_of_an_earlier_run_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("Yes") << true;
        QTest::newRow("No") << false;
    }
    void orders_of_an_earlier_run() {
        QFETCH(bool, yes);
        {
            OrderQueue earlier(queue_options_from_settings());  // closed, as by a program that has ended
            for (int i : {1, 2}) earlier.enqueue(to_json(numbered_order(i)), OrderSource::live);
        }
        const int pages_before = pages();
        gui_test_env().dialogs().clear_shown();
        gui_test_env().dialogs().set_next_answer(yes);
        app_->start_order_queue();
        const auto& shown = gui_test_env().dialogs().shown();
        QCOMPARE(shown.size(), std::size_t(1));
        QCOMPARE(shown[0].text, QString("2 orders received earlier have not been printed. Print them now?"));
        OrderQueue look(queue_options_from_settings());
        if (yes) {
            QVERIFY(wait_until([&] { return pages() == pages_before + 2; }));
            QVERIFY(wait_until([&] { return app_->printing_status_label()->text().endsWith(", 0 waiting"); }));
            QVERIFY(look.earlier_unprinted().empty());
        } else {
            keep_turning(300ms);
            QCOMPARE(pages(), pages_before);
            QCOMPARE(look.earlier_unprinted().size(), std::size_t(2));
            // Yes at the next start, so that no order is left for the cases after.
            gui_test_env().dialogs().set_next_answer(true);
            app_->start_order_queue();
            QVERIFY(wait_until([&] { return pages() == pages_before + 2; }));
        }
    }

    // File -> Orders...: the orders newest first; "Print again" prints a copy
    // of the selected receipt with its number.
    void the_orders_window_prints_a_copy() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        const int pages_before = pages();
        relay.send(0, {chat(numbered_order(1)), chat(numbered_order(2))});
        QVERIFY(
            wait_until([&] { return pages() == pages_before + 2 && dialog->label_printing->text() == "Waiting..."; }));

        gui::FileMenu* menu = qobject_cast<gui::FileMenu*>(app_->menuBar());
        QVERIFY(menu);
        menu->orders_action->trigger();
        auto* window = app_->findChild<gui::OrdersWindow*>();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QString("Orders"));
        // What the window shows: the rows come once its query is in.
        QAbstractItemModel* shown = window->view->model();
        QVERIFY(wait_until([&] { return shown->rowCount() >= 2; }));
        const auto cell = [&](int row, int column) { return shown->index(row, column).data().toString(); };
        // Newest first: order 2, then order 1.
        QCOMPARE(cell(0, 0), QString("2"));
        QCOMPARE(cell(0, 2), QString::fromStdString("손님 2"));
        QCOMPARE(cell(0, 4), QString("printed"));
        QCOMPARE(cell(0, 5), QString("1"));
        QCOMPARE(cell(1, 0), QString("1"));

        window->view->selectRow(1);
        window->print_again_button->click();
        QVERIFY(wait_until([&] { return pages() == pages_before + 3; }));
        QCOMPARE(log.count(gui::printing_text(1)), 2);
        // The copy is the same receipt: same number, same page.
        const auto files = printer_->page_files();
        const auto page = [&](int i) {
            return read_png((printer_->out_dir() / files.at(static_cast<std::size_t>(pages_before + i))).string());
        };
        const RgbImage copy = page(2), first = page(0), second = page(1);
        QCOMPARE(copy.height, first.height);
        QVERIFY(copy.pixels == first.pixels);
        QVERIFY(copy.pixels != second.pixels);
        QVERIFY(wait_until([&] {
            window->refresh();
            return cell(1, 0) == "1" && cell(1, 5) == "2" && cell(1, 4) == "printed";
        }));
        window->close();
        close_and_wait(dialog, log);
    }

    // The printer goes away in the middle of a burst: refusing connections
    // for a while, or out of paper until paper is put back. Everything waits
    // in order and comes out once, and the status line says what happened.
    void the_printer_away_in_the_middle_of_a_burst_data() {
        QTest::addColumn<QString>("away");
        QTest::addColumn<QString>("shown");
        QTest::newRow("off") << "off"
                             << "Printer not reachable: ";
        QTest::newRow("paper out") << "paper"
                                   << "Printer: paper out";
    }
    void the_printer_away_in_the_middle_of_a_burst() {
        QFETCH(QString, away);
        QFETCH(QString, shown);
        constexpr int burst = 200, away_at = 50;
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        // A printer of the case's own, so that its pages are this burst's.
        VirtualPrinterProcess printer(away == "paper"
                                          ? std::vector<std::string>{"--paper-out-after", std::to_string(away_at)}
                                          : std::vector<std::string>{});
        gui_test_env().set_printer(printer.address());
        int pages = 0;
        const auto count_pages = [&] {
            for (const auto& line : printer.available_lines()) pages += line.rfind("page-", 0) == 0;
            return pages;
        };
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        std::vector<std::string> orders;
        for (int i = 1; i <= burst; ++i) orders.push_back(chat(numbered_order(i)));
        relay.send(0, {orders.begin(), orders.begin() + away_at});
        QVERIFY(wait_until([&] { return count_pages() == away_at; }));
        if (away == "off") gui_test_env().set_printer();  // a port that refuses
        relay.send(0, {orders.begin() + away_at, orders.end()});
        QVERIFY(wait_until([&] {
            count_pages();
            return app_->printing_status_label()->text().startsWith(shown);
        }));
        QCOMPARE(count_pages(), away_at);
        keep_turning(500ms);  // while it is away, nothing comes out
        QCOMPARE(count_pages(), away_at);
        if (away == "off") gui_test_env().set_printer(printer.address());
        if (away == "paper") printer.signal(SIGUSR2);
        // None twice, but the receipt the paper ran out on (here at its
        // cut): that one prints again once there is paper, as it might have
        // been cut short.
        const int pages_due = away == "paper" ? burst + 1 : burst;
        QVERIFY(wait_until([&] { return count_pages() == pages_due; }, std::chrono::seconds(120)));
        keep_turning(300ms);
        QCOMPARE(count_pages(), pages_due);
        // In order: each receipt's printing text, the one held repeated.
        std::vector<std::string> printing = printing_lines(log.messages());
        printing.erase(std::unique(printing.begin(), printing.end()), printing.end());
        COMPARE_LINES(printing, printing_lines(1, burst));
        QVERIFY(wait_until([&] { return app_->printing_status_label()->text().startsWith("Printer ready"); }));
        close_and_wait(dialog, log);
        gui_test_env().set_printer(printer_->address());
    }

    // A Print run of 10 and 5 live orders at once, to a printer at a real
    // printer's pace that serves one connection at a time: every receipt
    // comes out once and whole, the run's in its order, the live ones in
    // theirs.
    void a_print_run_and_live_orders_share_the_printer() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        VirtualPrinterProcess printer({"--throttle", "400000", "--connections", "1"});
        gui_test_env().set_printer(printer.address());
        const auto count_pages = [&] { return printer.pages_cut(); };
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        const std::filesystem::path sample = test_data("sample/sample.vendora");
        app_->receive_file(sample.string());
        app_->from_entry()->setText("1");
        app_->to_entry()->setText("10");
        gui_test_env().dialogs().set_next_answer(true);
        QTest::mouseClick(app_->print_button(), Qt::LeftButton);
        std::vector<std::string> live;
        for (int i = 1; i <= 5; ++i) live.push_back(chat(numbered_order(i)));
        relay.send(0, live);
        QVERIFY(wait_until([&] { return count_pages() == 15; }, std::chrono::seconds(180)));
        keep_turning(300ms);
        QCOMPARE(count_pages(), 15);

        // Each page is one receipt of the fifteen, each receipt on one page.
        const Value run_orders = load_order_file(sample.string());
        std::vector<RgbImage> receipts;  // the run's 1 to 10, then the live 1 to 5
        for (int k = 1; k <= 10; ++k) {
            gui::with_rendered_receipt(run_orders.as_array()[static_cast<std::size_t>(k - 1)], k,
                                       [&](const std::string& path) { receipts.push_back(read_png(path)); });
        }
        for (int i = 1; i <= 5; ++i) {
            gui::with_rendered_receipt(numbered_order(i), i,
                                       [&](const std::string& path) { receipts.push_back(read_png(path)); });
        }
        std::vector<int> printed;  // the receipt on each page
        for (const std::string& name : printer.page_files()) {
            QVERIFY2(name.find("uncut") == std::string::npos, name.c_str());
            const RgbImage page = read_png((printer.out_dir() / name).string());
            int found = -1;
            for (std::size_t r = 0; r < receipts.size() && found < 0; ++r)
                if (!page_differs(page, receipts[r])) found = static_cast<int>(r);
            QVERIFY2(found >= 0, (name + " is none of the receipts").c_str());
            printed.push_back(found);
        }
        std::vector<int> run_pages, live_pages;
        for (int r : printed) (r < 10 ? run_pages : live_pages).push_back(r);
        QCOMPARE(run_pages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        QCOMPARE(live_pages, (std::vector<int>{10, 11, 12, 13, 14}));
        const auto messages = log.messages();
        QVERIFY(std::none_of(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.rfind("Failed to print", 0) == 0; }));
        close_and_wait(dialog, log);
        gui_test_env().set_printer(printer_->address());
    }

    void the_window_close_control_closes_the_dialog() {
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        QPointer<WebsocketDialog> alive(dialog);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->QWidget::close();
        QVERIFY(wait_until([&] { return !alive; }));
        COMPARE_LINES(log.messages(), (std::vector<std::string>{
                                          "closing...", "relay connection: Not connected: the dialog was closed"}));
    }
};

TALLYSLIP_QTEST_MAIN(TestWebsocketDialog)
#include "test_websocket_dialog.moc"
