/*
 * Keeps the list in step with the queue from two sides: whole reads on a pool thread and single
 * upserts. A reload digests every order it reads, makes rows only for those that are new, changed
 * or lately upserted, and hands them to take_in, which swaps in the first read whole and merges
 * later ones row by row. The pool thread works on copies and on digests that no longer change,
 * never on the members. listings_, position_ and search_texts_ share one index, oldest first, and
 * once the first read is in, an order keeps its index.
 */
#include "gui/orders/orders_model.hpp"

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "gui/orders/off_the_event_loop.hpp"
#include "gui/common/qt_text.hpp"

namespace tallyslip::gui {
namespace {

const QStringList COLUMNS = {"No.", "Received", "Customer", "Total", "State", "Attempts"};

// Rows are made both on the pool thread and in upsert, so the time is broken down into a local tm
// with localtime_r, not into the static one that localtime shares.
std::string local_time(QueueTime when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// The parts follow one another as state, holder, cause. A printed order shows no cause even when
// an earlier attempt left one.
std::string state_text(const QueuedOrder& order) {
    std::string text(state_name(order.state));
    if (order.holder == OrderHolder::other_running) text += " (in another window)";
    if (order.holder == OrderHolder::earlier_run && order.state != OrderState::printed &&
        order.state != OrderState::unprintable) {
        text += " (from an earlier run)";
    }
    if (order.last_failure && order.state != OrderState::printed) text += ": " + *order.last_failure;
    return text;
}

// "010-1234-5678" gives "01012345678"; a text without digits gives an empty string.
QString digits_of(const QString& text) {
    QString digits;
    for (const QChar c : text)
        if (c.isDigit()) digits += c;
    return digits;
}

// Works from the order alone, since reload calls it on a pool thread and upsert calls it directly.
// An order without a receipt number gets an empty cell but can still be found by its id.
OrdersModel::Listing listing_of(const QueuedOrder& order) {
    OrdersModel::Listing listing;
    listing.id = order.id;
    listing.cells[OrdersModel::number] = order.receipt_number ? QString::number(*order.receipt_number) : QString();
    listing.cells[OrdersModel::received] = to_qtext(local_time(order.received_at));
    listing.cells[OrdersModel::customer] = to_qtext(order.customer);
    listing.cells[OrdersModel::total] = to_qtext(order.total);
    listing.cells[OrdersModel::state] = to_qtext(state_text(order));
    listing.cells[OrdersModel::attempts] = QString::number(order.attempts);
    listing.phone = to_qtext(order.phone);
    // One text to look in, its parts apart by line breaks, which no search
    // typed in a line holds.
    listing.search_text = listing.cells[OrdersModel::customer].toCaseFolded() + u'\n' + listing.phone.toCaseFolded() +
                          u'\n' + digits_of(listing.phone) + u'\n' + listing.cells[OrdersModel::number] + u'\n' +
                          QString::number(order.id);
    return listing;
}

// FNV-1a over everything a row shows of `order`: equal digests, equal rows.
std::uint64_t digest_of(const QueuedOrder& order) {
    std::uint64_t h = 14695981039346656037ULL;
    const auto add = [&h](const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            h ^= static_cast<const unsigned char*>(data)[i];
            h *= 1099511628211ULL;
        }
    };
    const auto add_number = [&](std::int64_t n) { add(&n, sizeof n); };
    const auto add_text = [&](const std::string& text) {
        // The length goes in before the bytes, so that "ab" followed by "c" and "a" followed by
        // "bc" do not feed the same bytes.
        add_number(static_cast<std::int64_t>(text.size()));
        add(text.data(), text.size());
    };
    // Whatever listing_of shows must be added here too, or a reload would skip an order in which
    // that alone changed. A missing receipt number counts as -1.
    add_number(order.receipt_number ? *order.receipt_number : -1);
    add_number(order.received_at.time_since_epoch().count());
    add_text(order.customer);
    add_text(order.phone);
    add_text(order.total);
    add_number(static_cast<std::int64_t>(order.state));
    add_number(static_cast<std::int64_t>(order.holder));
    add_number(order.attempts);
    // The flag keeps a missing cause apart from one that is there but empty.
    add_number(order.last_failure ? 1 : 0);
    if (order.last_failure) add_text(*order.last_failure);
    return h;
}

// The search text needs no test of its own: it is made from the cells, the phone and the id, and
// both listings are of the same order.
bool same_shown(const OrdersModel::Listing& a, const OrdersModel::Listing& b) {
    for (int c = 0; c < OrdersModel::column_count; ++c)
        if (a.cells[c] != b.cells[c]) return false;
    return a.phone == b.phone;
}

}  // namespace

// "010-1234" leaves the digits "0101234"; "12 kim" gathers "12", passes the space and drops them
// at "k". `folded` is made from `text`, so `text` has to stay declared before it.
OrderSearch::OrderSearch(const QString& typed) : text(typed.trimmed()), folded(utf16_view(text.toCaseFolded())) {
    for (const QChar c : text) {
        if (c.isDigit()) {
            digits += c.unicode();
        } else if (!c.isSpace() && c != u'-' && c != u'+' && c != u'(' && c != u')') {
            digits.clear();
            return;
        }
    }
}

// A reload's orders, made ready off the event loop, oldest first: the first
// time every one, with its place; later those that changed alone.
struct OrdersModel::Read {
    std::deque<Listing> listings;
    std::unordered_map<std::int64_t, std::size_t> position;  // the first time
    SearchTexts search_texts;                                // the first time
    // Of every order read, unchanged ones included; the next reload compares with these.
    std::shared_ptr<const Digests> digests;
};

OrdersModel::OrdersModel(ReadOrders read, QObject* parent) : QAbstractTableModel(parent), read_(std::move(read)) {}

OrdersModel::~OrdersModel() {
    // Tens of thousands of strings: let go of on a thread of the pool, as
    // the window closes.
    auto rows = std::make_shared<std::pair<std::deque<Listing>, std::unordered_map<std::int64_t, std::size_t>>>(
        std::move(listings_), std::move(position_));
    QThreadPool::globalInstance()->start([rows]() mutable { rows.reset(); });
}

// One read runs at a time. Three calls during it only set read_again_ and lead to one further
// read, begun at the end of take_in.
void OrdersModel::reload() {
    if (reading_) {
        read_again_ = true;
        return;
    }
    reading_ = true;
    upserted_while_reading_.clear();
    // The work gets its own copies of the reader, the digests pointer and the upserted ids, taken
    // before it starts, so upserts may go on meanwhile without a lock.
    off_the_event_loop<std::shared_ptr<Read>>(
        this,
        [read_orders = read_, previous = digests_, recheck = upserted_since_read_] {
            const std::vector<QueuedOrder> orders = read_orders();
            auto read = std::make_shared<Read>();
            auto digests = std::make_shared<Digests>();
            digests->reserve(orders.size());
            // Walked backwards, as the orders come newest first and the listings run oldest first.
            for (auto order = orders.rbegin(); order != orders.rend(); ++order) {
                const std::uint64_t digest = digest_of(*order);
                // Recorded before the skip below; an order left out here would look new to the
                // next reload.
                digests->emplace(order->id, digest);
                if (previous) {
                    const auto last = previous->find(order->id);
                    // Upserted orders pass even with an equal digest. Say an order was read as A,
                    // upserted to B and is now read as A again: the digests agree, yet the row
                    // still shows B.
                    if (last != previous->end() && last->second == digest && !recheck.count(order->id)) continue;
                    read->listings.push_back(listing_of(*order));
                } else {
                    read->position.emplace(order->id, read->listings.size());
                    read->listings.push_back(listing_of(*order));
                    read->search_texts.set(read->listings.size() - 1, utf16_view(read->listings.back().search_text));
                }
            }
            read->digests = std::move(digests);
            return read;
        },
        [this](std::shared_ptr<Read> read) { take_in(std::move(read)); },
        [this](std::exception_ptr failure) {
            // digests_ stays that of the last read taken in, so the next reload finds all that
            // changed since then. A reload asked for meanwhile is dropped, not tried at once.
            reading_ = false;
            read_again_ = false;
            upserted_while_reading_.clear();  // still in upserted_since_read_
            Q_EMIT reload_failed(failure);
        });
}

void OrdersModel::take_in(std::shared_ptr<Read> read) {
    reading_ = false;
    if (!loaded_) {
        // Orders upserted before the first read came in say the latest of
        // them; the new ones among them stay at the top.
        for (Listing& upserted : listings_) {
            const auto known = read->position.find(upserted.id);
            const std::size_t at = known != read->position.end() ? known->second : read->listings.size();
            // Has to come before the moves below, which take the text out of `upserted`.
            read->search_texts.set(at, utf16_view(upserted.search_text));
            if (known != read->position.end()) {
                read->listings[at] = std::move(upserted);
            } else {
                read->position.emplace(upserted.id, at);
                read->listings.push_back(std::move(upserted));
            }
        }
        // A reset, not inserts, since rows already shown may change places. Swapping sends the old
        // contents off with `read`, to be freed on the pool.
        beginResetModel();
        listings_.swap(read->listings);
        position_.swap(read->position);
        search_texts_.swap(read->search_texts);
        endResetModel();
        loaded_ = true;
    } else {
        // Known orders change in place; new ones are gathered, still oldest first, and inserted as
        // one block, so that views are told of them once.
        std::vector<Listing> added;
        for (Listing& listing : read->listings) {
            if (upserted_while_reading_.count(listing.id)) continue;  // the upsert is the later word
            const auto known = position_.find(listing.id);
            if (known == position_.end()) added.push_back(std::move(listing));
            else update(known->second, std::move(listing));
        }
        add_at_top(added);
    }
    std::swap(digests_, read->digests);
    // Orders upserted during this read stay marked, as its digests tell what was read and not what
    // their rows show. Those upserted before it began were looked at by it and are let go.
    upserted_since_read_ = std::move(upserted_while_reading_);
    upserted_while_reading_.clear();
    // Tens of thousands of strings the first time, and the last digests:
    // let go of on a thread of the pool, not here.
    QThreadPool::globalInstance()->start([read = std::move(read)]() mutable { read.reset(); });
    ++reloads_;
    Q_EMIT reloaded();
    // Comes last: the next reload copies digests_ and upserted_since_read_, which must be the new
    // ones by then.
    if (std::exchange(read_again_, false)) reload();
}

void OrdersModel::upsert(const QueuedOrder& order) {
    // The first set makes the next reload look at the order whatever its digest; the second makes
    // the read under way leave the row alone.
    upserted_since_read_.insert(order.id);
    if (reading_) upserted_while_reading_.insert(order.id);
    Listing listing = listing_of(order);
    const auto known = position_.find(order.id);
    if (known != position_.end()) {
        update(known->second, std::move(listing));
        return;
    }
    std::vector<Listing> added;
    added.push_back(std::move(listing));
    add_at_top(added);
}

// `at` is an index in listings_, not a row: with 5 orders listed, index 4 is row 0 and index 0 is
// row 4.
void OrdersModel::update(std::size_t at, Listing listing) {
    if (same_shown(listings_[at], listing)) return;
    // Renewed before the signal, because a filter answering dataChanged asks matches(), which
    // looks in these texts.
    if (listing.search_text != listings_[at].search_text) search_texts_.set(at, utf16_view(listing.search_text));
    listings_[at] = std::move(listing);
    const int row = static_cast<int>(listings_.size() - 1 - at);
    Q_EMIT dataChanged(index(row, 0), index(row, column_count - 1));
}

// Takes the listings oldest first. Two added to five get the indexes 5 and 6 and show as rows 1
// and 0; the older rows move down by two while their indexes stay. An empty list returns early, as
// beginInsertRows needs a last row not before the first.
void OrdersModel::add_at_top(std::vector<Listing>& listings) {
    if (listings.empty()) return;
    beginInsertRows({}, 0, static_cast<int>(listings.size()) - 1);
    for (Listing& listing : listings) {
        position_.emplace(listing.id, listings_.size());
        search_texts_.set(listings_.size(), utf16_view(listing.search_text));
        listings_.push_back(std::move(listing));
    }
    endInsertRows();
}

std::optional<std::int64_t> OrdersModel::order_id(int row) const {
    if (row < 0 || row >= rowCount()) return std::nullopt;
    return listing(row).id;
}

int OrdersModel::row_of(std::int64_t id) const {
    const auto known = position_.find(id);
    return known == position_.end() ? -1 : static_cast<int>(listings_.size() - 1 - known->second);
}

// `row` must be a listed one: it is not checked here, and place() would wrap round for a row past
// the end. Either the folded text or the digits being found is enough.
bool OrdersModel::matches(int row, const OrderSearch& search) const {
    if (search.empty()) return true;
    const std::u16string_view text = search_texts_.at(place(row));
    return text.find(search.folded) != text.npos || (!search.digits.empty() && text.find(search.digits) != text.npos);
}

int OrdersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(listings_.size());
}

int OrdersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

QVariant OrdersModel::data(const QModelIndex& index, int role) const {
    // Also keeps the column in range, so that cells[] below is not read past its end.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Listing& l = listing(index.row());
    switch (role) {
    case Qt::DisplayRole: return l.cells[index.column()];
    case order_id_role: return QVariant::fromValue(static_cast<qint64>(l.id));
    case phone_role: return l.phone;
    default: return {};
    }
}

QVariant OrdersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < column_count)
        return COLUMNS[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace tallyslip::gui
