// The live-order dialog against a TLS WebSocket relay on loopback and the
// virtual printer: the sign-in wait and the one auth request, the failures
// that only show in the log, reconnections and closing at awkward moments.

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "gui/live/live_dialog_fixture.hpp"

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
        QCOMPARE(dialog.app(), app_.get());
        QCOMPARE(dialog.ws(), nullptr);
        QCOMPARE(dialog.order_number(), 1LL);
        QCOMPARE(dialog.label->text(), QString("Websocket"));
        QCOMPARE(dialog.label_printing->text(), QString("Waiting..."));
        QCOMPARE(dialog.connect_button->text(), QString("Connect"));
        QCOMPARE(dialog.button->text(), QString("Close"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        int above = -1;
        for (QWidget* w : {static_cast<QWidget*>(dialog.label), static_cast<QWidget*>(dialog.label_printing),
                           static_cast<QWidget*>(dialog.connect_button), static_cast<QWidget*>(dialog.button)}) {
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

        // Orders after the announcement draw no second one.
        const int pages_before = pages();
        relay.send(0, {chat(numbered_order(1))});
        QVERIFY(wait_until([&] { return pages() == pages_before + 1; }));
        QVERIFY(wait_until([&] { return log.has("Printing order 1..."); }));
        QVERIFY(wait_until([&] { return dialog->label_printing->text() == "Waiting..."; }));
        QCOMPARE(relay.client(0).received.size(), std::size_t(1));

        auto m = log.messages();
        QCOMPARE(std::vector<std::string>(m.begin(), m.begin() + 4),
                 (std::vector<std::string>{"connecting...", "connected", "### open ###", "waiting login"}));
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
        QVERIFY(wait_until([&] { return log.messages().size() >= 4; }));
        COMPARE_LINES(log.messages(), (std::vector<std::string>{"connecting...", "connected",
                                                                "### error ### no relay URL is set",
                                                                "### closed ### (none) (none)"}));
        QVERIFY(wait_until([&] { return sign_ins_.load() == sign_ins + 1; }));  // the browser opens all the same
        QCOMPARE(dialog->label->text(), QString("Websocket"));
        QCOMPARE(dialog->label_printing->text(), QString("Waiting..."));
        dialog->close();
    }

    void a_relay_whose_certificate_comes_from_another_ca() {
        TestRelay relay(other_relay_id_);
        set_config_value("websocket", "url", relay.url());
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        dialog->connect();
        QVERIFY(wait_until([&] { return log.messages().size() >= 4; }));
        COMPARE_LINES(log.messages(),
                      (std::vector<std::string>{
                          "connecting...", "connected",
                          "### error ### the relay's certificate was refused: The issuer certificate of a locally "
                          "looked up certificate could not be found; No certificates could be verified",
                          "### closed ### (none) (none)"}));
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

    void numbering_goes_on_across_reconnections() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        const int pages_before = pages();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        relay.send(0, {chat(numbered_order(1)), chat(numbered_order(2))});
        QVERIFY(wait_until([&] { return dialog->order_number() == 3; }));
        relay.close(0, 4000, "shop closed");
        QVERIFY(wait_until([&] { return log.has("### closed ### 4000 shop closed"); }));
        QCOMPARE(dialog->label_printing->text(), QString("Waiting..."));

        dialog->connect();
        QVERIFY(wait_until([&] { return relay.client_count() == 2 && relay.client(1).received.size() == 1; }));
        relay.send(1, {chat(numbered_order(3))});
        QVERIFY(wait_until([&] { return dialog->order_number() == 4 && pages() == pages_before + 3; }));
        std::vector<std::string> printing;
        for (const auto& m : log.messages())
            if (m.rfind("Printing order ", 0) == 0) printing.push_back(m);
        COMPARE_LINES(printing, (std::vector<std::string>{"Printing order 1...", "Printing order 2...",
                                                          "Printing order 3..."}));
        close_and_wait(dialog, log);
    }

    void a_printer_failure_that_printing_swallows_still_counts() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        gui_test_env().set_printer();  // a port that refuses
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        relay.send(0, {chat(numbered_order(1))});
        QVERIFY(wait_until([&] { return dialog->order_number() == 2; }));
        QVERIFY(wait_until([&] { return dialog->label_printing->text() == "Waiting..."; }));
        QVERIFY(log.has("Printing order 1..."));
        close_and_wait(dialog, log);
    }

    void a_printer_failure_that_reaches_the_dialog_keeps_the_number() {
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        set_config_value("printer", "network_ip", "");
        set_config_value("printer", "vendor_id", "zz");
        const LogTail log = tail();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);
        relay.send(0, {chat(numbered_order(1))});
        QVERIFY(wait_until([&] { return log.has("Vendor ID and Product ID must be in hexadecimal format"); }));
        QCOMPARE(dialog->order_number(), 1LL);
        QCOMPARE(dialog->label_printing->text(), QString("Printing order 1..."));
        QVERIFY(log.has("Printing order 1..."));

        set_config_value("printer", "vendor_id", "0x1fc9");
        gui_test_env().set_printer(printer_->address());
        const int pages_before = pages();
        relay.send(0, {chat(numbered_order(2))});
        QVERIFY(wait_until([&] { return dialog->order_number() == 2 && pages() == pages_before + 1; }));
        QCOMPARE(log.count("Printing order 1..."), 2);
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
        COMPARE_LINES(std::vector<std::string>(m.end() - 3, m.end()),
                      (std::vector<std::string>{"sending auth request...",
                                                "### error ### the connection to the relay is closed",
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
        const auto lines = log.lines();
        COMPARE_LINES(slice(lines, "INFO cannot show the printing text: the window has been closed", 2),
                      (std::vector<std::string>{
                          "INFO cannot show the printing text: the window has been closed",
                          "| tallyslip::gui::WidgetGoneError: cannot show the printing text: the window has been closed"}));
        QVERIFY(!log.has("Printing order 1..."));
        QCOMPARE(pages(), pages_before);
    }

    void the_window_close_control_closes_the_dialog() {
        const LogTail log = tail();
        auto* dialog = new WebsocketDialog(app_.get());
        QPointer<WebsocketDialog> alive(dialog);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->QWidget::close();
        QVERIFY(wait_until([&] { return !alive; }));
        COMPARE_LINES(log.messages(), std::vector<std::string>{"closing..."});
    }
};

TALLYSLIP_QTEST_MAIN(TestWebsocketDialog)
#include "test_websocket_dialog.moc"
