#pragma once

// The Orders window's list as a table model: one row per order, newest
// first, in the columns "No.", "Received", "Customer", "Total", "State",
// "Attempts". It is read from the queue once, on a thread of its own, and
// then kept up to date one order at a time (upsert): a new order comes in at
// the top, a changed one changes its own row and nothing else, so that a
// view keeps its selection and its place. Nothing is parsed here: the
// customer, phone and total come with the queue's rows.
//
// Orders that leave the queue (removed after keep_days) stay listed until
// the window closes; the window lists what it has seen.

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gui/orders/search_texts.hpp"
#include "gui/printing/queued_order_meta.hpp"

namespace tallyslip::gui {

// What is typed in the Orders window's search field, made ready to match
// many rows: trimmed, and the digits alone when it could be part of a phone
// number (digits, spaces, "-", "+", "(", ")").
struct OrderSearch {
    explicit OrderSearch(const QString& typed = {});
    bool empty() const { return text.isEmpty(); }
    QString text;
    std::u16string folded;  // case aside (QString::toCaseFolded)
    std::u16string digits;  // empty unless `text` could be part of a phone number
};

class OrdersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { number, received, customer, total, state, attempts, column_count };
    enum Role {
        order_id_role = Qt::UserRole,  // qint64: the order's id in the queue
        phone_role,                    // QString: the customer's phone, as the order gives it
    };
    // What the model lists: the queue's recent orders, newest first. Runs
    // on a thread of the global pool; may wait for the database, or throw.
    using ReadOrders = std::function<std::vector<QueuedOrder>()>;

    // Empty until reload() is first done.
    explicit OrdersModel(ReadOrders read, QObject* parent = nullptr);
    ~OrdersModel() override;

    // Reads the orders again on a thread of its own and takes them in on
    // the event loop: the first time all at once; later only what changed
    // since the last reload is found there and given to the event loop, as
    // upserts. A reload asked for while one is under way is done after it.
    // Rows upserted while the orders were read keep what the upsert said.
    void reload();
    // Reloads taken in; reloading() while one is under way.
    int reloads() const { return reloads_; }
    bool reloading() const { return reading_; }

    // The order listed in `row`; nothing for a row that is not there.
    std::optional<std::int64_t> order_id(int row) const;
    // The row that lists order `id`; -1 when none does.
    int row_of(std::int64_t id) const;
    // Whether `row` is found by `search` (an empty one finds all): its
    // customer, its phone (digits alone for a search that could be part of
    // a phone number: "010-1234" finds "01012345678"), its number or its
    // order id contain it, case aside.
    bool matches(int row, const OrderSearch& search) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // One listed order, as shown.
    struct Listing {
        std::int64_t id = 0;
        QString cells[column_count];
        QString phone;
        // What the search looks in, made with the row: the customer, the
        // phone, its digits alone, the number and the order id, case folded.
        QString search_text;
    };

public Q_SLOTS:
    // `order` as the queue holds it now: a new order is added at the top,
    // a listed one changes its row (one dataChanged), when anything shown
    // of it changed.
    void upsert(const tallyslip::QueuedOrder& order);

Q_SIGNALS:
    // A reload has been taken in.
    void reloaded();
    // A reload failed; the list stays as it was.
    void reload_failed(std::exception_ptr failure);

private:
    struct Read;
    // A digest of what a row shows of each order of the last reload.
    using Digests = std::unordered_map<std::int64_t, std::uint64_t>;
    void take_in(std::shared_ptr<Read> read);
    void update(std::size_t at, Listing listing);
    void add_at_top(std::vector<Listing>& listings);
    std::size_t place(int row) const { return listings_.size() - 1 - static_cast<std::size_t>(row); }
    const Listing& listing(int row) const { return listings_[place(row)]; }

    ReadOrders read_;
    // Oldest first, so that a new order is appended (a deque: the others
    // stay where they are); row 0 is the last.
    std::deque<Listing> listings_;
    std::unordered_map<std::int64_t, std::size_t> position_;  // id -> index in listings_
    SearchTexts search_texts_;                                // by index in listings_
    bool reading_ = false;
    bool read_again_ = false;
    bool loaded_ = false;
    int reloads_ = 0;
    std::shared_ptr<const Digests> digests_;  // none before the first reload
    // Orders upserted since the reload under way (or the last one) began:
    // their rows may differ from what that reload read; the next reload
    // gives them to the event loop whatever its digests say.
    std::unordered_set<std::int64_t> upserted_since_read_;
    std::unordered_set<std::int64_t> upserted_while_reading_;
};

}  // namespace tallyslip::gui
