// A burst of live orders, with malformed messages among them, from the
// relay to the virtual printer: every order printed once, in order,
// numbered without gaps; every bad message logged and dropped. And a burst
// during which the relay keeps dropping the connection: every order it
// pushed on a connection the dialog had open and announced prints once, in
// order, numbered on across the reconnections.

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "gui/live/live_dialog_fixture.hpp"

class TestLiveOrderBurst : public QObject, LiveDialogFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { set_up_once(); }
    void init() { set_up(); }
    void cleanup() { tear_down(); }

    void a_burst_of_orders_with_malformed_messages_among_them() {
        const char* burst_env = std::getenv("TALLYSLIP_LIVE_BURST");
        const int burst = burst_env ? std::atoi(burst_env) : 1000;
        QVERIFY(burst >= 10);
        TestRelay relay(relay_id_);
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        const int pages_before = pages();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);

        const std::string missing_items = chat(without(numbered_order(0), "/items"));
        // After the order numbered by the key, the malformed messages of the value.
        const std::map<int, std::vector<std::string>> malformed = {
            {1, {"not json"}},
            {2, {"[1, 2]"}},
            {3, {"{\"type\": \"hello\", \"data\": \"x\"}", "{\"type\": \"CHAT\", \"data\": \"{}\"}"}},
            {4, {"{\"type\": \"chat\", \"data\": null}", "{\"type\": \"chat\"}"}},
            {5, {"{\"type\": \"chat\", \"data\": {\"id\": 1}}"}},
            {6, {missing_items}},
            {burst / 2, {"not json", missing_items}},
            {burst, {"{\"type\": 7}"}},
        };
        std::vector<std::string> messages;
        for (int i = 1; i <= burst; ++i) {
            messages.push_back(chat(numbered_order(i)));
            if (auto it = malformed.find(i); it != malformed.end())
                messages.insert(messages.end(), it->second.begin(), it->second.end());
        }
        relay.send(0, messages);
        // A generous limit: on a busy machine a burst can take minutes.
        QVERIFY(wait_until([&] { return pages() - pages_before == burst && dialog->order_number() == burst + 1; },
                           std::chrono::minutes(12)));
        QVERIFY(wait_until([&] { return dialog->label_printing->text() == "Waiting..."; }));

        // Every order printed once, numbered 1 to burst in arrival order.
        std::vector<std::string> printing, expected;
        for (const auto& m : log.messages())
            if (m.rfind("Printing order ", 0) == 0) printing.push_back(m);
        for (int i = 1; i <= burst; ++i) expected.push_back(gui::printing_text(i));
        QCOMPARE(printing, expected);

        const auto lines = log.lines();
        const auto from = [&](const std::string& message, std::size_t count) {
            return slice(lines, "INFO " + message, count);
        };
        // Not JSON: the message, then the failure with its trace.
        COMPARE_LINES(
            from("not json", 3),
            (std::vector<std::string>{"INFO not json",
                                      "INFO invalid JSON at line 1, column 2 (byte 1): syntax error while parsing "
                                      "value - invalid literal; last read: 'no'",
                                      "| tallyslip::JsonParseError: invalid JSON at line 1, column 2 (byte 1): syntax "
                                      "error while parsing value - invalid literal; last read: 'no'"}));
        COMPARE_LINES(from("[1, 2]", 3),
                      (std::vector<std::string>{
                          "INFO [1, 2]", "INFO the relay's message is an array, not a JSON object",
                          "| tallyslip::gui::RelayMessageError: the relay's message is an array, not a JSON object"}));
        // Other types, a null data and no data at all: only logged; the
        // next line is the next message.
        for (const std::string only_logged :
             {"{\"type\": \"hello\", \"data\": \"x\"}", "{\"type\": \"CHAT\", \"data\": \"{}\"}",
              "{\"type\": \"chat\", \"data\": null}", "{\"type\": \"chat\"}"}) {
            const auto at = std::find(messages.begin(), messages.end(), only_logged);
            COMPARE_LINES(from(only_logged, 2), (std::vector<std::string>{"INFO " + only_logged, "INFO " + *(at + 1)}));
        }
        COMPARE_LINES(
            from("{\"type\": \"chat\", \"data\": {\"id\": 1}}", 5),
            (std::vector<std::string>{"INFO {\"type\": \"chat\", \"data\": {\"id\": 1}}", "INFO {", "|     \"id\": 1",
                                      "| }", "INFO the data of a chat message must be JSON text, not an object"}));
        // An order the receipt cannot be made of keeps its number for the next.
        // Its failure comes from the printing worker, which works through
        // the queue behind the receiving.
        auto lacking = from(missing_items, 2);
        QCOMPARE(lacking.size(), std::size_t(2));
        QVERIFY(lacking[1].rfind("INFO \"{", 0) == 0);
        COMPARE_LINES(
            slice(lines, "INFO missing key 'items'", 2),
            (std::vector<std::string>{"INFO missing key 'items'", "| tallyslip::OrderError: missing key 'items'"}));

        // Pages come out in order with the right number on them.
        const auto page_files = printer_->page_files();
        for (int i : {1, 7, burst}) {
            const auto page = read_png(
                (printer_->out_dir() / page_files.at(static_cast<std::size_t>(pages_before + i - 1))).string());
            RgbImage expected_receipt;
            gui::with_rendered_receipt(numbered_order(i), i,
                                       [&](const std::string& path) { expected_receipt = read_png(path); });
            const auto diff = page_differs(page, expected_receipt);
            QVERIFY2(!diff, ("page " + std::to_string(i) + ": " + diff.value_or("")).c_str());
        }
        QCOMPARE(relay.client(0).received.size(), std::size_t(1));
        close_and_wait(dialog, log);
    }

    // The relay pushes 50 orders on each connection, as soon as the dialog
    // has announced itself on it, then ends it while the dialog is still
    // working through them: a closing handshake (1000, 1001) or a bare TCP
    // close, in turn. Whatever reached the dialog before the end is printed
    // before it reconnects.
    void a_burst_during_which_the_relay_drops_the_connection_every_50_orders() {
        const char* burst_env = std::getenv("TALLYSLIP_LIVE_BURST");
        const int burst = std::min(300, burst_env ? std::atoi(burst_env) : 300);
        constexpr int per_connection = 50;
        QVERIFY(burst >= 2 * per_connection);
        TestRelay relay(relay_id_);
        gui::testing_hooks::set_backoff_scale(0.02);
        // No ping: the dialog sends nothing after its auth request, so a
        // relay that has closed its end never answers with a reset that
        // would throw away what is still on its way.
        set_config_value("websocket", "ping_seconds", "0");
        gui::set_signed_in_identity("u-1", "kim@shop.example");
        const LogTail log = tail();
        const int pages_before = pages();
        WebsocketDialog* dialog = live_dialog(relay, 0);
        QVERIFY(dialog);

        std::vector<std::string> pushed;
        int client = 0;
        for (int first = 1, round = 0; first <= burst; first += per_connection, ++round) {
            std::vector<std::string> orders;
            for (int i = first; i < first + per_connection && i <= burst; ++i)
                orders.push_back(chat(numbered_order(i)));
            relay.send(client, orders);
            pushed.insert(pushed.end(), orders.begin(), orders.end());
            if (first + per_connection > burst) break;
            switch (round % 3) {
            case 0: relay.close(client, 1000, "bye"); break;
            case 1: relay.close(client, 1001, "going away"); break;
            case 2: relay.drop(client); break;
            }
            client = next_authenticated_client(relay, client);
            QVERIFY(client > 0);
        }
        QVERIFY(wait_until([&] { return pages() - pages_before == burst && dialog->order_number() == burst + 1; },
                           std::chrono::minutes(10)));

        // Each order handled once, in the order pushed, numbered 1 to burst.
        std::vector<std::string> handled;
        for (const auto& m : log.messages())
            if (std::find(pushed.begin(), pushed.end(), m) != pushed.end()) handled.push_back(m);
        QVERIFY(handled == pushed);
        COMPARE_LINES(printing_lines(log.messages()), printing_lines(1, burst));
        QCOMPARE(log.count("sending auth request..."), (burst + per_connection - 1) / per_connection);
        for (int c = 0; c < relay.client_count(); ++c) QVERIFY(relay.client(c).received.size() <= 1);
        // Pages come out with the right order under the right number on
        // either side of a drop.
        const auto page_files = printer_->page_files();
        for (int i : {per_connection, per_connection + 1, 2 * per_connection, 2 * per_connection + 1, burst}) {
            const auto page = read_png(
                (printer_->out_dir() / page_files.at(static_cast<std::size_t>(pages_before + i - 1))).string());
            RgbImage expected_receipt;
            gui::with_rendered_receipt(numbered_order(i), i,
                                       [&](const std::string& path) { expected_receipt = read_png(path); });
            const auto diff = page_differs(page, expected_receipt);
            QVERIFY2(!diff, ("page " + std::to_string(i) + ": " + diff.value_or("")).c_str());
        }
        QCOMPARE(relay.open_connections(), 1);
        close_and_wait(dialog, log);
    }
};

TALLYSLIP_QTEST_MAIN(TestLiveOrderBurst)
#include "test_live_order_burst.moc"
