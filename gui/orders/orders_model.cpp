#include "gui/orders/orders_model.hpp"

#include <QStringList>

#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include "gui/orders/off_the_event_loop.hpp"
#include "gui/qt_text.hpp"

namespace tallyslip::gui {
namespace {

const QStringList COLUMNS = {"No.", "Received", "Customer", "Total", "State", "Attempts"};

std::string local_time(QueueTime when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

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

QString digits_of(const QString& text) {
    QString digits;
    for (const QChar c : text)
        if (c.isDigit()) digits += c;
    return digits;
}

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
    listing.phone_digits = digits_of(listing.phone);
    listing.id_text = QString::number(order.id);
    return listing;
}

bool same_shown(const OrdersModel::Listing& a, const OrdersModel::Listing& b) {
    for (int c = 0; c < OrdersModel::column_count; ++c)
        if (a.cells[c] != b.cells[c]) return false;
    return a.phone == b.phone;
}

}  // namespace

OrderSearch::OrderSearch(const QString& typed) : text(typed.trimmed()) {
    for (const QChar c : text) {
        if (c.isDigit()) {
            digits += c;
        } else if (!c.isSpace() && c != u'-' && c != u'+' && c != u'(' && c != u')') {
            digits.clear();
            return;
        }
    }
}

// A reload's orders, made ready off the event loop: oldest first, as kept.
struct OrdersModel::Read {
    std::deque<Listing> listings;
    std::unordered_map<std::int64_t, std::size_t> position;
};

OrdersModel::OrdersModel(ReadOrders read, QObject* parent) : QAbstractTableModel(parent), read_(std::move(read)) {}

OrdersModel::~OrdersModel() = default;

void OrdersModel::reload() {
    if (reading_) {
        read_again_ = true;
        return;
    }
    reading_ = true;
    upserted_while_reading_.clear();
    off_the_event_loop<std::shared_ptr<Read>>(
        this,
        [read_orders = read_] {
            const std::vector<QueuedOrder> orders = read_orders();
            auto read = std::make_shared<Read>();
            read->position.reserve(orders.size());
            for (auto order = orders.rbegin(); order != orders.rend(); ++order) {
                read->position.emplace(order->id, read->listings.size());
                read->listings.push_back(listing_of(*order));
            }
            return read;
        },
        [this](std::shared_ptr<Read> read) { take_in(std::move(read)); },
        [this](std::exception_ptr failure) {
            reading_ = false;
            read_again_ = false;
            upserted_while_reading_.clear();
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
            if (known != read->position.end()) {
                read->listings[known->second] = std::move(upserted);
            } else {
                read->position.emplace(upserted.id, read->listings.size());
                read->listings.push_back(std::move(upserted));
            }
        }
        beginResetModel();
        listings_.swap(read->listings);
        position_.swap(read->position);
        endResetModel();
        loaded_ = true;
    } else {
        std::vector<Listing> added;
        for (Listing& listing : read->listings) {
            if (upserted_while_reading_.count(listing.id)) continue;  // the upsert is the later word
            const auto known = position_.find(listing.id);
            if (known == position_.end()) added.push_back(std::move(listing));
            else update(known->second, std::move(listing));
        }
        add_at_top(added);
    }
    upserted_while_reading_.clear();
    // Tens of thousands of strings: let go of on a thread of the pool, not here.
    QThreadPool::globalInstance()->start([read = std::move(read)]() mutable { read.reset(); });
    ++reloads_;
    Q_EMIT reloaded();
    if (std::exchange(read_again_, false)) reload();
}

void OrdersModel::upsert(const QueuedOrder& order) {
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

void OrdersModel::update(std::size_t at, Listing listing) {
    if (same_shown(listings_[at], listing)) return;
    listings_[at] = std::move(listing);
    const int row = static_cast<int>(listings_.size() - 1 - at);
    Q_EMIT dataChanged(index(row, 0), index(row, column_count - 1));
}

void OrdersModel::add_at_top(std::vector<Listing>& listings) {
    if (listings.empty()) return;
    beginInsertRows({}, 0, static_cast<int>(listings.size()) - 1);
    for (Listing& listing : listings) {
        position_.emplace(listing.id, listings_.size());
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

bool OrdersModel::matches(int row, const OrderSearch& search) const {
    if (search.empty()) return true;
    const Listing& l = listing(row);
    return l.cells[customer].contains(search.text, Qt::CaseInsensitive) ||
           l.phone.contains(search.text, Qt::CaseInsensitive) ||
           (!search.digits.isEmpty() && l.phone_digits.contains(search.digits)) ||
           l.cells[number].contains(search.text) || l.id_text.contains(search.text);
}

int OrdersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(listings_.size());
}

int OrdersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

QVariant OrdersModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Listing& l = listing(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return l.cells[index.column()];
    case order_id_role:
        return QVariant::fromValue(static_cast<qint64>(l.id));
    case phone_role:
        return l.phone;
    default:
        return {};
    }
}

QVariant OrdersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < column_count)
        return COLUMNS[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

}  // namespace tallyslip::gui
