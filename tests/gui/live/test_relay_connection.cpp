// The relay client against a real TLS WebSocket server on loopback: what the
// live-order dialog relies on (open before messages, one message at a time
// in order, every failure through the error callback and then one close
// callback, and what kind of failure it was; closing from another thread at
// once; a silent relay given up, a merely quiet one kept) and the
// certificate checks.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/live/receive_thread.hpp"
#include "gui/live/relay_connection.hpp"
#include "support/qt_wait.hpp"
#include "support/test_ca.hpp"
#include "support/test_env.hpp"
#include "support/test_relay.hpp"

using namespace tallyslip;
using namespace tallyslip::gui;
using namespace tallyslip::testing;

namespace {

// What the callbacks saw, in order, from whichever thread they ran on.
class Recorder {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool has_prefix(const std::string& prefix) const {
        for (const auto& e : events())
            if (e.rfind(prefix, 0) == 0) return true;
        return false;
    }
    bool closed() const { return has_prefix("close "); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

std::string show(const std::optional<int>& v) { return v ? std::to_string(*v) : "(none)"; }
std::string show(const std::optional<std::string>& v) { return v ? *v : "(none)"; }

RelayConnection::Callbacks recording(std::shared_ptr<Recorder> rec) {
    RelayConnection::Callbacks c;
    c.on_open = [rec](RelayConnection&) { rec->add("open"); };
    c.on_message = [rec](RelayConnection&, const std::string& m) { rec->add("message " + m); };
    c.on_error = [rec](RelayConnection&, const std::string& e) { rec->add("error " + e); };
    c.on_close = [rec](RelayConnection&, std::optional<int> code, std::optional<std::string> reason) {
        rec->add("close " + show(code) + " " + show(reason));
    };
    return c;
}

std::string show(const std::optional<RelayFailure>& failure) {
    if (!failure) return "none";
    switch (failure->kind) {
    case RelayFailureKind::settings: return "settings";
    case RelayFailureKind::certificate: return "certificate";
    case RelayFailureKind::network: return "network";
    }
    return "?";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

}  // namespace

class TestRelayConnection : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<TestCa> ca_, other_ca_;
    std::filesystem::path ca_file_;
    IssuedCert relay_id_, other_relay_id_, wrong_host_id_;

private Q_SLOTS:
    void initTestCase() {
        ::setenv("TALLYSLIP_LOOPBACK_ONLY", "1", 1);
        dir_ = std::make_unique<TempDir>("relay-tls");
        ca_ = std::make_unique<TestCa>("TallySlip test CA");
        other_ca_ = std::make_unique<TestCa>("TallySlip other test CA");
        ca_file_ = dir_->path() / "ca.pem";
        ca_->write_cert(ca_file_);
        relay_id_ = ca_->issue(dir_->path(), "relay", "IP:127.0.0.1,DNS:localhost");
        other_relay_id_ = other_ca_->issue(dir_->path(), "other-relay", "IP:127.0.0.1,DNS:localhost");
        wrong_host_id_ = ca_->issue(dir_->path(), "elsewhere", "DNS:relay.example");
    }

    void open_callback_runs_before_any_message_is_read() {
        TestRelay relay(relay_id_, {"first", "second", "third"});
        auto rec = std::make_shared<Recorder>();
        auto callbacks = recording(rec);
        callbacks.on_open = [rec](RelayConnection& c) {
            rec->add("open");
            // The relay's greeting is on its way already; none of it may be
            // handled before this callback has returned.
            c.pause(std::chrono::milliseconds(300));
            c.send("hello");
            rec->add("sent");
        };
        auto conn = std::make_shared<RelayConnection>(relay.url(), callbacks);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->events().size() >= 5; }));
        QCOMPARE(rec->events(),
                 (std::vector<std::string>{"open", "sent", "message first", "message second", "message third"}));
        QVERIFY(wait_until([&] { return relay.client(0).received.size() == 1; }));
        QCOMPARE(relay.client(0).received, std::vector<std::string>{"hello"});
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
    }

    void messages_come_one_at_a_time_in_arrival_order() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto callbacks = recording(rec);
        auto in_callback = std::make_shared<std::atomic<int>>(0);
        auto overlaps = std::make_shared<std::atomic<int>>(0);
        callbacks.on_message = [rec, in_callback, overlaps](RelayConnection&, const std::string& m) {
            if (in_callback->fetch_add(1) != 0) ++*overlaps;
            if (m.back() == '0') std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rec->add(m);
            --*in_callback;
        };
        auto conn = std::make_shared<RelayConnection>(relay.url(), callbacks);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return relay.client_count() == 1; }));
        std::vector<std::string> burst;
        for (int i = 0; i < 300; ++i) burst.push_back("m" + std::to_string(i));
        relay.send(0, burst);
        QVERIFY(wait_until([&] { return rec->events().size() == 301; }));
        auto events = rec->events();
        QCOMPARE(events.front(), std::string("open"));
        QCOMPARE(std::vector<std::string>(events.begin() + 1, events.end()), burst);
        QCOMPARE(overlaps->load(), 0);
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
    }

    void connections_that_fail_report_one_error_then_close_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no URL") << "no url"
                                << "error no relay URL is set"
                                << "settings";
        QTest::newRow("not a WebSocket URL")
            << "https"
            << "error the relay URL \"https://127.0.0.1:1/\" is not a ws:// or wss:// URL"
            << "settings";
        QTest::newRow("not loopback") << "far"
                                      << "error refusing to contact the relay at wss://192.0.2.1/relay: "
                                         "TALLYSLIP_LOOPBACK_ONLY allows loopback addresses only"
                                      << "settings";
        QTest::newRow("nobody listening") << "refused"
                                          << "error Connection refused"
                                          << "network";
        QTest::newRow("certificate from another CA")
            << "other ca"
            << "error the relay's certificate was refused: The issuer certificate of a locally looked up "
               "certificate could not be found"
            << "certificate";
        QTest::newRow("certificate for another host")
            << "wrong host"
            << "error the relay's certificate was refused: The host name did not match any of the valid hosts "
               "for this certificate"
            << "certificate";
        QTest::newRow("no CA file")
            << "no ca file"
            << "error the relay's certificate was refused: The issuer certificate of a locally looked up "
               "certificate could not be found"
            << "certificate";
        QTest::newRow("relay silent during the handshake")
            << "frozen"
            << "error the relay did not complete the connection within 300 ms"
            << "network";
    }
    void connections_that_fail_report_one_error_then_close() {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QFETCH(QString, failure);
        std::unique_ptr<TestRelay> relay;
        std::optional<std::string> url;
        std::string ca_file = ca_file_.string();
        if (kind == "no url") {
        } else if (kind == "https") {
            url = "https://127.0.0.1:1/";
        } else if (kind == "far") {
            url = "wss://192.0.2.1/relay";
        } else if (kind == "refused") {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            url = "wss://127.0.0.1:" + std::to_string(probe.serverPort()) + "/relay";
        } else {
            relay = std::make_unique<TestRelay>(kind == "other ca"     ? other_relay_id_
                                                : kind == "wrong host" ? wrong_host_id_
                                                                       : relay_id_);
            url = relay->url();
            if (kind == "no ca file") ca_file = (dir_->path() / "missing.pem").string();
            if (kind == "frozen") relay->freeze();
        }
        auto rec = std::make_shared<Recorder>();
        RelayConnection::KeepAlive keep_alive;
        keep_alive.answer_deadline = std::chrono::milliseconds(300);
        auto conn = std::make_shared<RelayConnection>(url, recording(rec), keep_alive);
        start_receive_thread(conn, ca_file);
        QVERIFY(wait_until([&] { return rec->closed(); }));
        auto events = rec->events();
        QVERIFY2(events.size() == 2, joined(events).c_str());
        QVERIFY2(events[0].rfind(error.toStdString(), 0) == 0, joined(events).c_str());
        QCOMPARE(events[1], std::string("close (none) (none)"));
        QCOMPARE(show(conn->failure()), failure.toStdString());
        QCOMPARE(conn->failure()->description, events[0].substr(std::string("error ").size()));
        if (relay) {
            relay->thaw();
            QCOMPARE(relay->client_count(), 0);
        }
    }

    // With keep-alive on, a relay that is there answers every ping and the
    // connection stays; one that has stopped answering (a half-open
    // connection: the kernel still acknowledges, nobody reads) is given up
    // after one unanswered ping.
    void pings_tell_a_live_relay_from_a_silent_one() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        RelayConnection::KeepAlive keep_alive;
        keep_alive.ping_interval = std::chrono::milliseconds(20);
        keep_alive.answer_deadline = std::chrono::milliseconds(1000);
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec), keep_alive);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return relay.client_count() == 1; }));
        keep_turning(std::chrono::milliseconds(1500));  // some 60 pings, every one answered
        QCOMPARE(rec->events(), std::vector<std::string>{"open"});
        QCOMPARE(relay.open_connections(), 1);

        relay.freeze();
        QVERIFY(wait_until([&] { return rec->closed(); }));
        relay.thaw();
        const std::vector<std::string> expected{"open", "error the relay did not answer a ping within 1 s",
                                                "close (none) (none)"};
        QVERIFY2(rec->events() == expected, joined(rec->events()).c_str());
        QCOMPARE(show(conn->failure()), std::string("network"));
        QVERIFY(wait_until([&] { return relay.open_connections() == 0; }));
    }

    // Closing a connection to a relay that has gone silent (its kernel still
    // acknowledging) waits for no answer: the connection ends at once, and
    // the relay finds it gone once it looks again.
    void closing_a_connection_to_a_silent_relay() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec));
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->has_prefix("open"); }));
        relay.freeze();
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
        QCOMPARE(rec->events(), (std::vector<std::string>{"open", "close 1000 "}));
        QCOMPARE(relay.open_connections(), 1);
        relay.thaw();
        QVERIFY(wait_until([&] { return relay.open_connections() == 0; }));
    }

    // A message that keeps the thread longer than the answer deadline is no
    // silence of the relay's: a ping is out, unanswered, when a message
    // arrives whose callback outlasts the deadline; the pong comes after
    // the callback has returned, well within a deadline counted from there.
    void a_long_message_callback_is_not_taken_for_a_silent_relay() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto callbacks = recording(rec);
        callbacks.on_message = [rec](RelayConnection&, const std::string& m) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            rec->add("message " + m);
        };
        RelayConnection::KeepAlive keep_alive;
        keep_alive.ping_interval = std::chrono::milliseconds(20);
        keep_alive.answer_deadline = std::chrono::milliseconds(250);
        auto conn = std::make_shared<RelayConnection>(relay.url(), callbacks, keep_alive);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return relay.client_count() == 1; }));
        // Ping out by 100 ms; the message then; its callback ends near 500
        // ms, long past the ping's deadline; the pong near 600 ms.
        relay.send_between_stalls(0, {"busy"}, std::chrono::milliseconds(100), std::chrono::milliseconds(500));
        QVERIFY(wait_until([&] { return rec->events().size() >= 2; }));
        keep_turning(std::chrono::milliseconds(400));  // more pings, answered
        QCOMPARE(rec->events(), (std::vector<std::string>{"open", "message busy"}));
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
        QCOMPARE(show(conn->failure()), std::string("none"));
    }

    // Silence alone is no sign of a dead relay: one that has said what it
    // had to say and has nothing more (a shop with no orders) keeps its
    // connection for as long as no ping of ours waits for an answer, whether
    // pings are off or the next one is not due yet.
    void a_quiet_relay_with_no_ping_out_stays_connected_data() {
        QTest::addColumn<int>("ping_interval_ms");
        QTest::newRow("pings off") << 0;
        QTest::newRow("next ping not due yet") << 3600 * 1000;
    }
    void a_quiet_relay_with_no_ping_out_stays_connected() {
        QFETCH(int, ping_interval_ms);
        TestRelay relay(relay_id_, {"hello"});
        auto rec = std::make_shared<Recorder>();
        RelayConnection::KeepAlive keep_alive;
        keep_alive.ping_interval = std::chrono::milliseconds(ping_interval_ms);
        keep_alive.answer_deadline = std::chrono::milliseconds(400);
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec), keep_alive);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->events().size() >= 2; }));
        keep_turning(std::chrono::milliseconds(2000));  // the answer deadline five times over
        const std::vector<std::string> expected{"open", "message hello"};
        QVERIFY2(rec->events() == expected, joined(rec->events()).c_str());
        QCOMPARE(relay.open_connections(), 1);
        // Still the same live connection: what the relay sends next arrives.
        relay.send(0, {"an order at last"});
        QVERIFY(wait_until([&] { return rec->events().size() >= 3; }));
        QCOMPARE(rec->events().back(), std::string("message an order at last"));
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
        QCOMPARE(rec->events().back(), std::string("close 1000 "));
        QCOMPARE(show(conn->failure()), std::string("none"));
        QCOMPARE(relay.client_count(), 1);
    }

    // What a connection keeps to when given no keep-alive, and what the
    // live-order dialog gives its connections unless a test changes it:
    // no ping of its own, and 10 s for the relay to complete the
    // connection, to answer each ping and to answer the closing handshake.
    void the_keep_alive_by_default() {
        const RelayConnection::KeepAlive keep_alive;
        QCOMPARE(qint64(keep_alive.ping_interval.count()), qint64(0));
        QCOMPARE(qint64(keep_alive.answer_deadline.count()), qint64(10000));
    }

    void relay_closing_gives_its_code_and_reason() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec));
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return relay.client_count() == 1; }));
        relay.close(0, 4001, "shop closed");
        QVERIFY(wait_until([&] { return rec->closed(); }));
        QCOMPARE(rec->events(), (std::vector<std::string>{"open", "close 4001 shop closed"}));
        QCOMPARE(show(conn->failure()), std::string("none"));
    }

    void a_lost_connection_reports_an_error_then_close() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec));
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return relay.client_count() == 1; }));
        relay.drop(0);
        QVERIFY(wait_until([&] { return rec->closed(); }));
        auto events = rec->events();
        QVERIFY2(events.size() == 3, joined(events).c_str());
        QCOMPARE(events[0], std::string("open"));
        QCOMPARE(events[1], std::string("error The remote host closed the connection"));
        QCOMPARE(events[2], std::string("close (none) (none)"));
        QCOMPARE(show(conn->failure()), std::string("network"));
    }

    void closing_from_another_thread_makes_a_normal_closing_handshake() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec));
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->has_prefix("open"); }));
        conn->close();
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed() && relay.client(0).ended; }));
        QCOMPARE(rec->events(), (std::vector<std::string>{"open", "close 1000 "}));
        QCOMPARE(relay.client(0).close_code, std::optional<int>(1000));
    }

    // The open callback may wait a long time (for the sign-in); a close asked
    // for meanwhile reaches the relay at once, and a send after it fails
    // through the error callback, before the close callback.
    void closing_while_the_open_callback_waits() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto callbacks = recording(rec);
        callbacks.on_open = [rec, release](RelayConnection& c) {
            rec->add("open");
            while (!*release) c.pause(std::chrono::milliseconds(50));
            c.send("too late");
        };
        auto conn = std::make_shared<RelayConnection>(relay.url(), callbacks);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->has_prefix("open"); }));
        conn->close();
        QVERIFY(wait_until([&] { return relay.client(0).ended; }));
        QCOMPARE(relay.client(0).close_code, std::optional<int>(1000));
        QCOMPARE(rec->events(), std::vector<std::string>{"open"});
        *release = true;
        QVERIFY(wait_until([&] { return rec->closed(); }));
        QCOMPARE(rec->events(),
                 (std::vector<std::string>{"open", "error the connection to the relay is closed", "close 1000 "}));
        QVERIFY(relay.client(0).received.empty());
    }

    void closing_before_the_run_starts_connects_nowhere() {
        TestRelay relay(relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec));
        conn->close();
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->closed(); }));
        QCOMPARE(rec->events(), std::vector<std::string>{"close (none) (none)"});
        QCOMPARE(relay.client_count(), 0);
    }

    void a_failing_callback_goes_to_the_error_callback() {
        TestRelay relay(relay_id_, {"boom", "fine"});
        auto rec = std::make_shared<Recorder>();
        auto callbacks = recording(rec);
        callbacks.on_message = [rec](RelayConnection&, const std::string& m) {
            if (m == "boom") throw std::runtime_error("the callback failed");
            rec->add("message " + m);
        };
        auto conn = std::make_shared<RelayConnection>(relay.url(), callbacks);
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->events().size() == 3; }));
        QCOMPARE(rec->events(), (std::vector<std::string>{"open", "error the callback failed", "message fine"}));
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
    }

    // The relay is trusted through the CA file alone, never through the
    // system's store. Run by the test "test_relay_connection_system_store"
    // in a mount namespace of its own whose /etc/ssl/certs is a private
    // folder: the other CA is planted there, where any trust in the system
    // store would find it.
    void the_system_store_is_not_trusted() {
        if (!qEnvironmentVariableIsSet("TALLYSLIP_PRIVATE_SYSTEM_STORE"))
            QSKIP("needs a private /etc/ssl/certs (the _system_store test gives it one)");
        const std::filesystem::path store = "/etc/ssl/certs";
        other_ca_->write_cert(store / "tallyslip-other-test-ca.pem");
        QCOMPARE(std::system(("openssl rehash " + store.string() + " 2>/dev/null").c_str()), 0);
        const auto other =
            QSslCertificate::fromPath(QString::fromStdString((store / "tallyslip-other-test-ca.pem").string()));
        QCOMPARE(other.size(), qsizetype(1));
        QVERIFY(QSslConfiguration::systemCaCertificates().contains(other.front()));

        TestRelay relay(other_relay_id_);
        auto rec = std::make_shared<Recorder>();
        auto conn = std::make_shared<RelayConnection>(relay.url(), recording(rec));
        start_receive_thread(conn, ca_file_.string());
        QVERIFY(wait_until([&] { return rec->closed() || rec->has_prefix("open"); }));
        conn->close();
        QVERIFY(wait_until([&] { return rec->closed(); }));
        const auto events = rec->events();
        QVERIFY2(events.size() == 2 && events[0].rfind("error the relay's certificate was refused: ", 0) == 0,
                 joined(events).c_str());
        QCOMPARE(relay.client_count(), 0);
    }

    void send_is_only_for_the_running_connection() {
        RelayConnection conn(std::string("wss://127.0.0.1:1/"), {});
        QVERIFY_THROWS_EXCEPTION(std::logic_error, conn.send("x"));
    }
};

QTEST_MAIN(TestRelayConnection)
#include "test_relay_connection.moc"
