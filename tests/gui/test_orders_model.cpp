// The Orders window's list: the model read once from a real order queue and
// then kept up to date one order at a time (checked by Qt's model tester
// and by the signals it sends), the texts of a row, the search, and the
// window keeping its selection and the rows in sight as orders change.

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QThreadPool>
#include <QtTest>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "gui/orders/orders_filter.hpp"
#include "gui/orders/orders_model.hpp"
#include "gui/orders/orders_window.hpp"
#include "gui/printing/desktop_printing.hpp"
#include "support/gui_test_env.hpp"
#include "support/qt_wait.hpp"
#include "support/test_env.hpp"
#include "tallyslip/queue/order_queue.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using gui::OrdersModel;

namespace {

std::string order_json(const std::string& name, const std::string& phone, int total) {
    return "{\"customer\": {\"name\": \"" + name + "\", \"phone\": \"" + phone +
           "\"}, \"total\": " + std::to_string(total) + "}";
}

// Local 2024-05-02 at hh:mm.
QueueTime local(int hour, int minute) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 2;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Row `row` of `model` as shown, cells joined by " | ".
QString shown_row(const QAbstractItemModel& model, int row) {
    QStringList cells;
    for (int c = 0; c < model.columnCount(); ++c) cells << model.index(row, c).data().toString();
    return cells.join(" | ");
}

QStringList shown_rows(const QAbstractItemModel& model) {
    QStringList rows;
    for (int r = 0; r < model.rowCount(); ++r) rows << shown_row(model, r);
    return rows;
}

// A row as the queue could hold it, for the cases the queue cannot be
// brought to here (another program's, an earlier run's).
QueuedOrder row_of(std::int64_t id, const std::string& customer = "Kim") {
    QueuedOrder order;
    order.id = id;
    order.received_at = local(12, 0);
    order.customer = customer;
    order.phone = "010-1234-" + std::to_string(1000 + id);
    order.total = std::to_string(id * 100);
    return order;
}

// A queue in a folder of the case's own, whose clock says local 12:mm.
struct TestQueue {
    TempDir folder{"orders-model"};
    int minute = 0;
    std::shared_ptr<OrderQueue> queue = std::make_shared<OrderQueue>(
        QueueOptions{(folder.path() / "orders.sqlite3").string(), 30, [this] { return local(12, minute); }});
    std::int64_t enqueue(const std::string& json, OrderSource source = OrderSource::live,
                         std::optional<long long> number = std::nullopt) {
        const std::int64_t id = queue->enqueue(json, source, number);
        ++minute;
        return id;
    }
    OrdersModel::ReadOrders reader() {
        return [queue = queue] { return queue->recent(100000); };
    }
};

}  // namespace

class TestOrdersModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() {
        QThreadPool::globalInstance()->waitForDone();
        gui_test_env().dialogs().reset();
    }

    // Read once (a reset), then each upsert is one insert at the top or one
    // dataChanged of that row alone; a reload takes in only what changed.
    void read_once_then_kept_up_to_date() {
        TestQueue q;
        const std::int64_t first = q.enqueue(order_json("Kim", "01012345678", 22500));
        const std::int64_t second = q.enqueue("not an order", OrderSource::file, 7);
        OrdersModel model(q.reader());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QCOMPARE(model.rowCount(), 0);
        model.reload();
        QVERIFY(wait_until([&] { return model.reloads() == 1; }));
        QCOMPARE(reset.count(), 1);
        QCOMPARE(shown_rows(model), (QStringList{"7 | 2024-05-02 12:01 |  |  | waiting | 0",
                                                 " | 2024-05-02 12:00 | Kim | 22500 | waiting | 0"}));
        QCOMPARE(model.order_id(0), std::optional<std::int64_t>(second));
        QCOMPARE(model.index(1, 0).data(OrdersModel::phone_role).toString(), QString("01012345678"));
        QCOMPARE(model.index(1, 3).data(OrdersModel::order_id_role).toLongLong(), first);

        // A new order: at the top.
        const std::int64_t third = q.enqueue(order_json("Lee", "010-9876-5432", 1000));
        model.upsert(q.queue->order(third).value());
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.front().at(1).toInt(), 0);
        QCOMPARE(inserted.front().at(2).toInt(), 0);
        QCOMPARE(shown_row(model, 0), QString(" | 2024-05-02 12:02 | Lee | 1000 | waiting | 0"));
        QCOMPARE(model.row_of(first), 2);

        // A change: its row alone, once; the same row again: nothing.
        QCOMPARE(q.queue->take_next().value().id, first);
        model.upsert(q.queue->order(first).value());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.front().at(0).toModelIndex(), model.index(2, 0));
        QCOMPARE(changed.front().at(1).toModelIndex(), model.index(2, OrdersModel::column_count - 1));
        QCOMPARE(shown_row(model, 2), QString(" | 2024-05-02 12:00 | Kim | 22500 | printing | 1"));
        model.upsert(q.queue->order(first).value());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(inserted.count(), 1);

        // Read again: one new order, one changed; the rest untouched.
        q.queue->mark_printed(first);
        const std::int64_t fourth = q.enqueue(order_json("Park", "", 5));
        changed.clear();
        inserted.clear();
        model.reload();
        QVERIFY(wait_until([&] { return model.reloads() == 2; }));
        QCOMPARE(reset.count(), 1);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.front().at(1).toInt(), 0);
        QCOMPARE(inserted.front().at(2).toInt(), 0);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.front().at(0).toModelIndex().row(), 2);  // its row then, before the new order above it
        QCOMPARE(model.order_id(0), std::optional<std::int64_t>(fourth));
        QCOMPARE(shown_row(model, 3), QString(" | 2024-05-02 12:00 | Kim | 22500 | printed | 1"));
        QCOMPARE(model.rowCount(), 4);
    }

    // A reload reads the queue as it was when it began: an order upserted
    // before it is taken in keeps what the upsert said; one upserted before
    // the first read came in stays listed, at the top. A failed read leaves
    // the list as it was.
    void upserts_while_reading_are_the_later_word() {
        // Changed only while no read is under way.
        std::vector<QueuedOrder> in_queue = {row_of(2), row_of(1)};
        bool fail = false;
        OrdersModel model([&] {
            if (fail) throw QueueError("cannot list the recent orders in the order queue q: disk I/O error");
            return in_queue;
        });
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // What a read gives is taken in on the event loop, after these.
        model.reload();
        model.upsert(row_of(3, "Early"));
        QueuedOrder printing = row_of(1);
        printing.state = OrderState::printing;
        model.upsert(printing);
        QVERIFY(wait_until([&] { return model.reloads() == 1; }));
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.order_id(0), std::optional<std::int64_t>(3));
        QCOMPARE(model.index(model.row_of(1), OrdersModel::state).data().toString(), QString("printing"));

        // The queue's word from before an upsert during the next read.
        in_queue = {row_of(3, "Early"), row_of(2), row_of(1)};
        QueuedOrder printed = row_of(1);
        printed.state = OrderState::printed;
        model.reload();
        model.upsert(printed);
        QVERIFY(wait_until([&] { return model.reloads() == 2; }));
        QCOMPARE(model.index(model.row_of(1), OrdersModel::state).data().toString(), QString("printed"));

        fail = true;
        QSignalSpy failed(&model, &OrdersModel::reload_failed);
        model.reload();
        QVERIFY(wait_until([&] { return failed.count() == 1; }));
        QCOMPARE(model.rowCount(), 3);
        QVERIFY(!model.reloading());
    }

    void the_texts_of_a_row() {
        struct Case {
            const char* name;
            OrderState state;
            OrderHolder holder;
            std::optional<std::string> failure;
            QString state_text;
        };
        const Case cases[] = {
            {"waiting", OrderState::waiting, OrderHolder::this_queue, std::nullopt, "waiting"},
            {"failed", OrderState::waiting, OrderHolder::this_queue, "paper out", "waiting: paper out"},
            {"printed after a failure", OrderState::printed, OrderHolder::this_queue, "paper out", "printed"},
            {"unprintable", OrderState::unprintable, OrderHolder::this_queue, "no items", "unprintable: no items"},
            {"another program's", OrderState::printing, OrderHolder::other_running, std::nullopt,
             "printing (in another window)"},
            {"an earlier run's", OrderState::waiting, OrderHolder::earlier_run, "paper out",
             "waiting (from an earlier run): paper out"},
            {"printed by an earlier run", OrderState::printed, OrderHolder::earlier_run, std::nullopt, "printed"},
            {"unprintable in an earlier run", OrderState::unprintable, OrderHolder::earlier_run, "bad",
             "unprintable: bad"},
        };
        OrdersModel model([] { return std::vector<QueuedOrder>{}; });
        std::int64_t id = 0;
        for (const Case& c : cases) {
            QueuedOrder order = row_of(++id);
            order.state = c.state;
            order.holder = c.holder;
            order.last_failure = c.failure;
            model.upsert(order);
            QCOMPARE(model.index(0, OrdersModel::state).data().toString(), c.state_text);
        }
        QueuedOrder order = row_of(++id, "손님");
        order.receipt_number = 12345678901LL;
        order.attempts = 3;
        order.received_at = local(9, 5);
        order.total = "22,500원";
        model.upsert(order);
        QCOMPARE(shown_row(model, 0),
                 QString::fromUtf8("12345678901 | 2024-05-02 09:05 | 손님 | 22,500원 | waiting | 3"));
        QStringList headers;
        for (int c = 0; c < model.columnCount(); ++c) headers << model.headerData(c, Qt::Horizontal).toString();
        QCOMPARE(headers, (QStringList{"No.", "Received", "Customer", "Total", "State", "Attempts"}));
    }

    // The search finds the customer, the phone (with or without its
    // hyphens), the number or the order id; new rows are looked at too.
    void the_search() {
        OrdersModel model([] { return std::vector<QueuedOrder>{}; });
        gui::OrdersFilter filter(&model);
        QAbstractItemModelTester tester(&filter, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const auto add = [&](std::int64_t id, const std::string& customer, const std::string& phone,
                             std::optional<long long> number) {
            QueuedOrder order = row_of(id, customer);
            order.phone = phone;
            order.receipt_number = number;
            model.upsert(order);
        };
        add(101, "Kim Minjun", "01012345678", 7);
        add(102, "김서연", "010-9876-5432", 8);
        add(103, "Lee", "", std::nullopt);
        const auto found = [&] {
            QList<qint64> ids;
            for (int r = 0; r < filter.rowCount(); ++r)
                ids << filter.index(r, 0).data(OrdersModel::order_id_role).toLongLong();
            return ids;
        };
        struct Case {
            QString typed;
            QList<qint64> ids;
        };
        const Case cases[] = {
            {"", {103, 102, 101}}, {"  ", {103, 102, 101}}, {"kim", {101}},     {"서연", {102}},
            {"5678", {101}},       {"010-1234", {101}},     {"0109876", {102}}, {"(010) 9876", {102}},
            {"8", {102, 101}},     {"103", {103}},          {"lee", {103}},     {"nobody", {}},
        };
        for (const Case& c : cases) {
            filter.set_search(c.typed);
            QCOMPARE(found(), c.ids);
        }
        filter.set_search("kim");
        add(104, "Kim Jiho", "", std::nullopt);
        add(105, "Park", "", std::nullopt);
        QCOMPARE(found(), (QList<qint64>{104, 101}));
        QueuedOrder renamed = row_of(101, "Choi");
        model.upsert(renamed);
        QCOMPARE(found(), (QList<qint64>{104}));
        // Many changes on (what they leave behind is cleared away now and
        // then), each row is still found by what it shows now.
        for (int i = 0; i < 3000; ++i) model.upsert(row_of(102, "이름이 아주 긴 손님 " + std::to_string(i)));
        filter.set_search("긴 손님 2999");
        QCOMPARE(found(), (QList<qint64>{102}));
        filter.set_search("긴 손님 2998");
        QCOMPARE(found(), (QList<qint64>{}));
        filter.set_search("choi");
        QCOMPARE(found(), (QList<qint64>{101}));
        filter.set_search("Kim");
        QCOMPARE(found(), (QList<qint64>{104}));
    }

    // Orders coming and changing leave the selected order selected and the
    // rows in sight in sight; at the top, a new order shows.
    void the_window_keeps_its_selection_and_place() {
        auto* window = new gui::OrdersWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(wait_until([&] { return window->refreshes() == 1; }));  // the test's queue is empty
        for (std::int64_t id = 1; id <= 200; ++id) window->order_changed(row_of(id));
        QTableView* view = window->view;
        QCOMPARE(view->model()->rowCount(), 200);
        const auto id_at = [&](int y) {
            return view->model()->index(view->rowAt(y), 0).data(OrdersModel::order_id_role).toLongLong();
        };

        view->scrollTo(view->model()->index(100, 0), QAbstractItemView::PositionAtTop);
        QVERIFY(window->select_order(95));
        QCoreApplication::processEvents();
        const qint64 top = id_at(0);
        QVERIFY(top > 1 && top < 200);
        window->order_changed(row_of(201));
        QueuedOrder changed = row_of(95);
        changed.state = OrderState::printed;
        window->order_changed(changed);
        QCoreApplication::processEvents();
        QCOMPARE(id_at(0), top);
        QCOMPARE(window->selected_order(), std::optional<std::int64_t>(95));
        QCOMPARE(view->model()->index(view->model()->rowCount() - 95, OrdersModel::state).data().toString(),
                 QString("printed"));

        view->scrollToTop();
        window->order_changed(row_of(202));
        QCoreApplication::processEvents();
        QCOMPARE(id_at(0), 202);
        QCOMPARE(window->selected_order(), std::optional<std::int64_t>(95));

        // Searching keeps the selection when the order is found.
        window->search->setText("010-1234-1095");
        QCOMPARE(view->model()->rowCount(), 1);
        QCOMPARE(window->selected_order(), std::optional<std::int64_t>(95));
        QVERIFY(!window->select_order(96));
        window->close();
    }
};

TALLYSLIP_QTEST_MAIN(TestOrdersModel)
#include "test_orders_model.moc"
