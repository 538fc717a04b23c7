// The order queue on real SQLite files: where it lies and who may read it,
// what a row keeps and how it moves through its states, how long printed
// orders stay, and processes sharing one database (queue_peer is the other
// process).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>

#include "queue/queue_work.hpp"
#include "support/failing_disk.hpp"
#include "system/test_config_support.hpp"
#include "tallyslip/queue/order_queue.hpp"

using namespace tallyslip;
using tallyslip::testing::DiskFault;
using tallyslip::testing::DiskFaultWhile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDay = std::chrono::hours(24);

// Local noon of a fixed day, so that "today" never crosses midnight under a test.
QueueTime local_noon() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 2;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// What the Orders window would show of a row, in one comparable line.
std::string shown(const QueuedOrder& row) {
    std::string text = std::string(state_name(row.state)) + ", " + std::to_string(row.attempts) + " attempts";
    if (row.receipt_number) text += ", number " + std::to_string(*row.receipt_number);
    if (row.last_failure) text += ", failure: " + *row.last_failure;
    return text;
}

std::vector<std::string> jsons(const std::vector<QueuedOrder>& rows) {
    std::vector<std::string> texts;
    for (const QueuedOrder& row : rows) texts.push_back(row.order_json);
    return texts;
}

int mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// queue_peer running beside the test, spoken to through its standard input
// and output. Killed when the test leaves it running.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        args.insert(args.begin(), TALLYSLIP_QUEUE_PEER);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Peer() {
        close_input();
        ::close(output_);
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Its next line of output; what there is of it when the peer ends first.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(output_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the peer");
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void kill_hard() { ::kill(pid_, SIGKILL); }
    // The exit status, or -1 when a signal ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    bool ended_ = false;
};

class OrderQueueTest : public settings_test::CoreTest {
protected:
    std::string path() const { return (env.root() / "state" / "orders.sqlite3").string(); }
    std::unique_ptr<OrderQueue> open(int keep_days = DEFAULT_KEEP_DAYS) {
        return std::make_unique<OrderQueue>(QueueOptions{path(), keep_days, [this] { return now; }});
    }
    // The row as the queue lists it now.
    static QueuedOrder row(OrderQueue& queue, std::int64_t id) {
        for (QueuedOrder& r : queue.recent(100000))
            if (r.id == id) return r;
        throw std::runtime_error("no order " + std::to_string(id));
    }

    QueueTime now = local_noon();
};

// --- where it lies ---

TEST_F(OrderQueueTest, LiesInTheStateFolderAndOnlyItsOwnerMayReadIt) {
    const fs::path home = env.home(), root = env.root();
    struct Case {
        const char* name;
        std::optional<std::string> xdg_state_home;
        fs::path folder;             // where orders.sqlite3 is expected
        std::vector<fs::path> made;  // the folders the queue has to make
    };
    const Case cases[] = {
        {"default",
         std::nullopt,
         home / ".local/state/tallyslip",
         {home / ".local", home / ".local/state", home / ".local/state/tallyslip"}},
        {"XDG_STATE_HOME",
         (root / "xdg/state").string(),
         root / "xdg/state/tallyslip",
         {root / "xdg", root / "xdg/state", root / "xdg/state/tallyslip"}},
        {"relative XDG_STATE_HOME is ignored",
         "relative/state",
         home / ".local/state/tallyslip",
         {home / ".local", home / ".local/state", home / ".local/state/tallyslip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / ".local");
        if (c.xdg_state_home) ::setenv("XDG_STATE_HOME", c.xdg_state_home->c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
        reload_config();
        const fs::path file = c.folder / "orders.sqlite3";
        EXPECT_EQ(default_queue_path(), file.string());

        OrderQueue queue(queue_options_from_settings());
        queue.enqueue("{}", OrderSource::live);
        for (const fs::path& folder : c.made) EXPECT_EQ(mode_of(folder), 0700) << folder;
        // The journal shows the write-ahead mode; it, the lock files and
        // their folder are as private as the database.
        EXPECT_TRUE(fs::exists(file.string() + "-wal"));
        int files = 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(c.folder)) {
            EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700 : 0600) << entry.path();
            ++files;
        }
        EXPECT_EQ(files, 5);  // database, -wal, -shm, the owners' folder and this queue's lock file
    }
}

// A database that cannot be read is set aside as it is, and a new one takes
// its place, with the orders the old one still gives; the operator is told
// where it went. Orders go on being received.
struct DamagedQueue {
    const char* name;
    // What the damaged file holds, from a healthy queue's file of 40 orders.
    std::string (*damage)(const std::string& healthy);
    bool some_carried_over;
};

class DamagedQueueFile : public OrderQueueTest, public ::testing::WithParamInterface<DamagedQueue> {};

TEST_P(DamagedQueueFile, IsSetAsideAndANewQueueStarted) {
    const DamagedQueue& c = GetParam();
    std::string healthy;
    {
        auto queue = open();
        for (int i = 0; i < 40; ++i) queue->enqueue("{\"n\":" + std::to_string(i) + "}", OrderSource::live);
    }
    healthy = settings_test::read_text(path());
    const std::string damaged = c.damage(healthy);
    settings_test::write_text(path(), damaged);

    auto queue = open();
    ASSERT_TRUE(queue->recovery());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path()))
        if (entry.path().filename().string().rfind("orders.sqlite3.damaged-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(settings_test::read_text(aside[0]), damaged);
    EXPECT_THAT(*queue->recovery(), HasSubstr("The order queue " + path() + " could not be read ("));
    EXPECT_THAT(*queue->recovery(), HasSubstr("It is kept as " + aside[0].string() + ", and a new one was started"));
    const std::size_t carried = queue->recent(100000).size();
    EXPECT_EQ(carried > 0, c.some_carried_over) << *queue->recovery();
    const std::int64_t id = queue->enqueue("{\"n\":\"new\"}", OrderSource::live);
    EXPECT_EQ(row(*queue, id).state, OrderState::waiting);
    EXPECT_EQ(queue->recent(100000).size(), carried + 1);

    // The next open finds a healthy queue.
    queue.reset();
    EXPECT_FALSE(open()->recovery());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedQueueFile,
    ::testing::Values(DamagedQueue{"Garbage", [](const std::string& h) { return std::string(h.size(), '\x5a'); },
                                   false},
                      DamagedQueue{"HeaderOnly", [](const std::string& h) { return h.substr(0, 100); }, false},
                      // The pages past the first scrambled: the schema still reads.
                      DamagedQueue{"PagesPastTheFirstScrambled",
                                   [](const std::string& h) {
                                       std::string d = h;
                                       for (std::size_t i = 4096; i < d.size(); i += 7)
                                           d[i] = static_cast<char>(d[i] ^ 0x5a);
                                       return d;
                                   },
                                   false}),
    [](const auto& param) { return std::string(param.param.name); });

// One damaged page of the orders table (or of an index) leaves the rest of
// the rows readable: they are all carried over, as they were, and only the
// rows on that page stay behind.
namespace sqlite_file {

// The pages of a database file (no WAL left beside it), as SQLite lays them out.
struct Pages {
    std::string bytes;
    std::size_t size = 0;

    explicit Pages(std::string file) : bytes(std::move(file)) {
        const unsigned declared = u16(16);
        size = declared == 1 ? 65536 : declared;
    }
    std::size_t count() const { return bytes.size() / size; }
    // Page 1 carries the file's header before its own.
    std::size_t header(std::size_t page) const { return (page - 1) * size + (page == 1 ? 100 : 0); }
    unsigned char type(std::size_t page) const { return static_cast<unsigned char>(bytes[header(page)]); }
    unsigned u16(std::size_t at) const {
        return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
    }
    std::int64_t varint(std::size_t& at) const {
        std::int64_t value = 0;
        for (int i = 0; i < 9; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[at++]);
            if (i == 8) return (value << 8) | byte;
            value = (value << 7) | (byte & 0x7f);
            if (!(byte & 0x80)) break;
        }
        return value;
    }
    // The rowids on a table leaf page.
    std::vector<std::int64_t> rowids(std::size_t page) const {
        std::vector<std::int64_t> ids;
        const std::size_t h = header(page);
        for (unsigned cell = 0; cell < u16(h + 3); ++cell) {
            std::size_t at = (page - 1) * size + u16(h + 8 + 2 * cell);
            varint(at);  // the payload's size
            ids.push_back(varint(at));
        }
        return ids;
    }
    // Every page of `type` past the first (the schema's), in file order.
    std::vector<std::size_t> of_type(unsigned char wanted) const {
        std::vector<std::size_t> pages;
        for (std::size_t p = 2; p <= count(); ++p)
            if (type(p) == wanted) pages.push_back(p);
        return pages;
    }
    void scramble(std::size_t page) {
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < size; ++i) {
            x = x * 1103515245 + 12345;
            bytes[(page - 1) * size + i] = static_cast<char>(x >> 24);
        }
        bytes[(page - 1) * size] = '\x7f';  // no kind of page
    }
};

constexpr unsigned char kTableLeaf = 0x0d, kIndexLeaf = 0x0a;

}  // namespace sqlite_file

// Everything the queue keeps of a row but its holder, which ends with its process.
std::string stored(const QueuedOrder& r) {
    std::string text = std::to_string(r.id) + " " + std::string(source_name(r.source)) + " received " +
                       std::to_string(r.received_at.time_since_epoch().count()) + " " + shown(r) + " pid " +
                       std::to_string(r.owner_pid);
    if (r.printed_at) text += " printed " + std::to_string(r.printed_at->time_since_epoch().count());
    return text + " [" + r.order_json + "]";
}

TEST_F(OrderQueueTest, TheReadableRowsOfADamagedQueueAreAllCarriedOver) {
    struct Case {
        const char* name;
        unsigned char type;
        // Of the pages of that kind in file order, which one.
        std::function<std::size_t(const std::vector<std::size_t>&)> pick;
    };
    const Case cases[] = {
        {"a table page in the middle", sqlite_file::kTableLeaf,
         [](const auto& pages) { return pages[pages.size() / 2]; }},
        {"the table's first page", sqlite_file::kTableLeaf, [](const auto& pages) { return pages.front(); }},
        {"the table's last page", sqlite_file::kTableLeaf, [](const auto& pages) { return pages.back(); }},
        {"an index page", sqlite_file::kIndexLeaf, [](const auto& pages) { return pages[pages.size() / 2]; }},
    };
    std::map<std::int64_t, std::string> original;
    {
        // Orders in every state, interleaved: `printer` takes and marks its
        // own at once, `receiver`'s wait.
        auto printer = open(), receiver = open();
        for (int i = 0; i < 300; ++i) {
            now += 1s;
            std::string text = "{\"n\":" + std::to_string(i) + ",\"memo\":\"";
            for (int k = 0; text.size() < 1000; ++k) text += static_cast<char>((i * 31 + k * 7) % 256);
            switch (i % 5) {
            case 0: receiver->enqueue(text, OrderSource::file); break;
            case 1: receiver->enqueue(text, OrderSource::live, 1000 + i); break;
            default: {
                const std::int64_t id = printer->enqueue(text, OrderSource::live);
                ASSERT_EQ(printer->take_next().value().id, id);
                printer->set_receipt_number(id, 1000 + i);
                if (i % 5 == 2) {
                    printer->record_failure(id, "printer not reachable");
                    ASSERT_EQ(printer->take_next().value().id, id);
                    printer->mark_printed(id);
                } else if (i % 5 == 3) {
                    printer->mark_unprintable(id, "no items");
                }  // else left printing
            }
            }
        }
        for (const QueuedOrder& r : printer->recent(100000)) original[r.id] = stored(r);
    }
    ASSERT_EQ(original.size(), 300u);
    ASSERT_FALSE(fs::exists(path() + "-wal"));  // all of it is in the file
    const std::string healthy = settings_test::read_text(path());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> files;  // the last case's
        for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path())) files.push_back(entry.path());
        for (const fs::path& file : files) fs::remove_all(file);
        sqlite_file::Pages file(healthy);
        const std::vector<std::size_t> pages = file.of_type(c.type);
        ASSERT_GE(pages.size(), 3u);
        const std::size_t damaged = c.pick(pages);
        std::map<std::int64_t, std::string> readable = original;
        if (c.type == sqlite_file::kTableLeaf) {
            const std::vector<std::int64_t> lost = file.rowids(damaged);
            ASSERT_FALSE(lost.empty());
            for (const std::int64_t id : lost) ASSERT_EQ(readable.erase(id), 1u) << id;
        }
        file.scramble(damaged);
        settings_test::write_text(path(), file.bytes);

        auto queue = open();
        ASSERT_TRUE(queue->recovery()) << "the damage went unseen";
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path()))
            if (entry.path().filename().string().rfind("orders.sqlite3.damaged-", 0) == 0)
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(*queue->recovery(),
                    HasSubstr("It is kept as " + aside[0].string() + ", and a new one was started with the " +
                              std::to_string(readable.size()) + " orders that could still be read."));
        EXPECT_GT(readable.size(), 290u);
        std::map<std::int64_t, std::string> carried;
        for (const QueuedOrder& r : queue->recent(100000)) carried[r.id] = stored(r);
        std::vector<std::int64_t> carried_ids, readable_ids;
        for (const auto& [id, row] : carried) carried_ids.push_back(id);
        for (const auto& [id, row] : readable) readable_ids.push_back(id);
        ASSERT_EQ(carried_ids, readable_ids);
        for (const auto& [id, row] : carried) EXPECT_EQ(row, readable.at(id));
        // The waiting ones keep their places in line.
        std::vector<std::int64_t> earlier;
        for (const QueuedOrder& r : queue->earlier_unprinted()) earlier.push_back(r.id);
        EXPECT_TRUE(std::is_sorted(earlier.begin(), earlier.end()));
        EXPECT_GT(earlier.size(), 150u);
    }
}

// --- a queue written by the first version of this program ---

namespace first_schema {

// The tables exactly as the first version made them (user_version 1):
// without the customer, phone and total.
const char* const kTables = R"sql(
CREATE TABLE orders (
  id             INTEGER PRIMARY KEY,
  received_at    INTEGER NOT NULL,
  source         TEXT    NOT NULL CHECK (source IN ('live', 'file')),
  order_json     BLOB    NOT NULL,
  receipt_number INTEGER,
  state          TEXT    NOT NULL CHECK (state IN ('waiting', 'printing', 'printed', 'unprintable')),
  attempts       INTEGER NOT NULL DEFAULT 0,
  last_failure   TEXT,
  printed_at     INTEGER,
  queue_position INTEGER NOT NULL UNIQUE,
  owner_token    TEXT    NOT NULL,
  owner_pid      INTEGER NOT NULL
);
CREATE INDEX orders_by_holder ON orders (owner_token, state, queue_position);
CREATE INDEX orders_by_received ON orders (received_at);
CREATE INDEX orders_by_printed ON orders (state, printed_at);
PRAGMA user_version = 1;
)sql";

// An order whose customer is "손님 <n>", phone "010-0000-<n>" and total
// n * 100, with a memo that makes it about 1 KB, as real ones are.
std::string numbered(int n) {
    return "{\"orderId\":" + std::to_string(n) + ",\"customer\":{\"name\":\"손님 " + std::to_string(n) +
           "\",\"phone\":\"010-0000-" + std::to_string(n) + "\"},\"memo\":\"" + std::string(900, 'm') +
           "\",\"total\":" + std::to_string(n * 100) + "}";
}

// Writes a queue as the first version left it: `count` orders (numbered()
// from 0) in a mix of states, held by a program that has ended.
void write(const std::string& path, int count, QueueTime received) {
    fs::create_directories(fs::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kTables, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO orders (id, received_at, source, order_json, receipt_number, state, "
                                 "attempts, last_failure, printed_at, queue_position, owner_token, owner_pid) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?1, 'ended-owner', 4242)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(received.time_since_epoch()).count();
    for (int n = 0; n < count; ++n) {
        const std::string json = numbered(n);
        const bool printed = n % 3 == 0, failed = n % 3 == 1;
        sqlite3_bind_int64(insert, 1, n + 1);
        sqlite3_bind_int64(insert, 2, ms + n);
        sqlite3_bind_text(insert, 3, n % 2 ? "file" : "live", -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 4, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        if (printed) sqlite3_bind_int64(insert, 5, 1000 + n);
        else sqlite3_bind_null(insert, 5);
        sqlite3_bind_text(insert, 6, printed ? "printed" : "waiting", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 7, printed || failed ? 1 : 0);
        if (failed) sqlite3_bind_text(insert, 8, "printer not reachable", -1, SQLITE_STATIC);
        else sqlite3_bind_null(insert, 8);
        if (printed) sqlite3_bind_int64(insert, 9, ms + n + 500);
        else sqlite3_bind_null(insert, 9);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// The row numbered(n) was written to, as the queue should read it back.
std::string expected(int n) {
    std::string text = std::to_string(n + 1) + " " + (n % 2 ? "file" : "live") + ", " +
                       (n % 3 == 0   ? "printed, 1 attempts, number " + std::to_string(1000 + n)
                        : n % 3 == 1 ? "waiting, 1 attempts, failure: printer not reachable"
                                     : "waiting, 0 attempts");
    return text + " | 손님 " + std::to_string(n) + " | 010-0000-" + std::to_string(n) + " | " + std::to_string(n * 100);
}

std::string read_back(const QueuedOrder& r) {
    return std::to_string(r.id) + " " + std::string(source_name(r.source)) + ", " + shown(r) + " | " + r.customer +
           " | " + r.phone + " | " + r.total;
}

}  // namespace first_schema

// Opening it adds the customer, the phone and the total to every row, read
// from its order once; everything else in the rows stays as it was, and
// orders queued from then on get them as they come.
TEST_F(OrderQueueTest, AQueueOfTheFirstVersionGainsTheCustomerPhoneAndTotal) {
    constexpr int kOrders = 600;  // more than one batch of the migration
    first_schema::write(path(), kOrders, now - 1h);
    if (HasFatalFailure()) return;
    {
        auto queue = open();
        EXPECT_FALSE(queue->recovery());
        std::vector<QueuedOrder> rows = queue->recent(7);
        ASSERT_EQ(rows.size(), std::size_t(kOrders));
        std::reverse(rows.begin(), rows.end());  // oldest first, as written
        for (int n = 0; n < kOrders; ++n) {
            EXPECT_EQ(first_schema::read_back(rows[n]), first_schema::expected(n));
            EXPECT_EQ(rows[n].order_json, first_schema::numbered(n));
            EXPECT_EQ(rows[n].holder, OrderHolder::earlier_run);
        }
        const std::int64_t id = queue->enqueue(first_schema::numbered(kOrders), OrderSource::live);
        const QueuedOrder added = queue->order(id).value();
        EXPECT_EQ(added.customer + " | " + added.phone + " | " + added.total, "손님 600 | 010-0000-600 | 60000");
        // Every waiting order of the ended program is still there to adopt, in its place.
        EXPECT_EQ(queue->adopt_earlier(), kOrders - (kOrders + 2) / 3);
    }
    // Once: the file says it has them now.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* version = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(version, 0), 2);
    sqlite3_finalize(version);
    sqlite3_close(db);
    EXPECT_EQ(first_schema::read_back(open()->order(1).value()), first_schema::expected(0));
}

// A damaged queue of the first version: the rows that can still be read are
// carried over with their customer, phone and total read from the order.
TEST_F(OrderQueueTest, ADamagedQueueOfTheFirstVersionIsCarriedOverWithTheCustomerPhoneAndTotal) {
    constexpr int kOrders = 300;
    first_schema::write(path(), kOrders, now - 1h);
    if (HasFatalFailure()) return;
    sqlite_file::Pages file(settings_test::read_text(path()));
    const std::vector<std::size_t> pages = file.of_type(sqlite_file::kTableLeaf);
    ASSERT_GE(pages.size(), 3u);
    const std::vector<std::int64_t> lost = file.rowids(pages[pages.size() / 2]);
    ASSERT_FALSE(lost.empty());
    file.scramble(pages[pages.size() / 2]);
    settings_test::write_text(path(), file.bytes);

    auto queue = open();
    ASSERT_TRUE(queue->recovery());
    std::vector<std::string> carried, readable;
    for (const QueuedOrder& r : queue->recent(7)) carried.insert(carried.begin(), first_schema::read_back(r));
    for (int n = 0; n < kOrders; ++n)
        if (std::find(lost.begin(), lost.end(), n + 1) == lost.end()) readable.push_back(first_schema::expected(n));
    EXPECT_EQ(carried, readable);
}

TEST_F(OrderQueueTest, KeepDaysComesFromTheSettings) {
    struct Case {
        const char* line;  // in section [queue]
        int days;          // 0: refused
    };
    const Case cases[] = {{"", 30},
                          {"keep_days =", 30},
                          {"keep_days = 7", 7},
                          {"keep_days = 36500", 36500},
                          {"keep_days = 0", 0},
                          {"keep_days = -3", 0},
                          {"keep_days = 2 weeks", 0},
                          {"keep_days = 36501", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_settings(settings_test::kLoopbackSettings + "\n[queue]\n" + c.line + "\n");
        reload_config();
        if (c.days) {
            EXPECT_EQ(queue_keep_days(), c.days);
            continue;
        }
        try {
            queue_keep_days();
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            const std::string value = std::string(c.line).substr(std::string("keep_days = ").size());
            EXPECT_EQ(std::string(e.what()), "keep_days in section [queue] of " + env.settings_file().string() +
                                                 " must be a whole number of days from 1 to 36500, not \"" + value +
                                                 "\"");
        }
    }
}

TEST_F(OrderQueueTest, FailuresNameTheDatabaseAndTheCause) {
    const fs::path blocker = env.root() / "blocker";
    settings_test::write_text(blocker, "a file where a folder should be");
    // (A file that is no database is set aside instead: DamagedQueueFile.)
    struct Case {
        fs::path path;
        std::string cause;
    };
    const Case cases[] = {
        {blocker / "tallyslip/orders.sqlite3",
         "cannot create the folder " + (blocker / "tallyslip").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            OrderQueue queue(QueueOptions{c.path.string()});
            ADD_FAILURE() << "opened";
        } catch (const QueueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.path.string()));
            EXPECT_THAT(e.what(), HasSubstr(c.cause));
        }
    }
}

// --- a disk that refuses writes ---

// The disk fills up, or the folder turns read-only, under a running queue:
// a write adds nothing, not even half of it, and says which database and
// why; once the disk takes writes again the queue goes on where it was.
TEST_F(OrderQueueTest, AWriteTheDiskRefusesLeavesTheQueueAsItWas) {
    struct Case {
        const char* name;
        DiskFault fault;
        const char* cause;  // SQLite's words
    };
    const Case cases[] = {
        {"disk full", DiskFault::full, "database or disk is full"},
        {"read-only folder", DiskFault::read_only, "attempt to write a readonly database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env.root() / "state");
        QueueOptions options{path(), DEFAULT_KEEP_DAYS, [this] { return now; }};
        options.vfs = tallyslip::testing::failing_disk_vfs();
        auto queue = std::make_unique<OrderQueue>(options);
        const std::int64_t first = queue->enqueue("first", OrderSource::live);
        const std::int64_t second = queue->enqueue("second", OrderSource::live, 7);
        ASSERT_EQ(queue->take_next().value().id, first);
        auto reader = open();  // another program, its disk writable
        const auto rows = [&] {
            std::vector<std::string> listed;
            for (const QueuedOrder& r : reader->recent(1)) listed.push_back(r.order_json + ": " + shown(r));
            return listed;
        };
        const std::vector<std::string> before = rows();
        {
            DiskFaultWhile fault(c.fault);
            const auto refused = [&](const std::string& doing, const std::function<void()>& write) {
                try {
                    write();
                    ADD_FAILURE() << doing << ": written";
                } catch (const QueueError& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "cannot " + doing + " in the order queue " + path() + ": " + c.cause);
                }
            };
            refused("add an order", [&] { queue->enqueue("third", OrderSource::live); });
            const NewOrder batch[] = {{"fourth", OrderSource::live, {}}, {"fifth", OrderSource::live, {}}};
            refused("add orders", [&] { queue->enqueue_all(batch); });
            refused("mark an order printed", [&] { queue->mark_printed(first); });
            EXPECT_EQ(rows(), before);
            EXPECT_EQ(queue->counts().waiting, 2);
        }
        const std::int64_t third = queue->enqueue("third", OrderSource::live);
        EXPECT_EQ(third, second + 1);  // no row of the refused writes took an id
        queue->mark_printed(first);
        EXPECT_EQ(rows(),
                  (std::vector<std::string>{"third: waiting, 0 attempts", "second: waiting, 0 attempts, number 7",
                                            "first: printed, 1 attempts"}));
        queue.reset();
        reader.reset();
        auto reopened = open();
        EXPECT_FALSE(reopened->recovery());
        EXPECT_EQ(reopened->earlier_unprinted().size(), 2u);
    }
}

// A folder that is read-only when the queue opens: the queue cannot be
// used at all, and says so naming the database.
TEST_F(OrderQueueTest, AQueueInAReadOnlyFolderDoesNotOpen) {
    open()->enqueue("kept", OrderSource::live);
    QueueOptions options{path()};
    options.vfs = tallyslip::testing::failing_disk_vfs();
    {
        DiskFaultWhile fault(DiskFault::read_only);
        try {
            OrderQueue queue(options);
            ADD_FAILURE() << "opened";
        } catch (const QueueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "cannot open the order queue " + path() + " for writing: the file or its folder is read-only");
        }
    }
    EXPECT_THAT(jsons(OrderQueue(options).recent(100000)), ElementsAre("kept"));
}

// --- what a row keeps ---

TEST_F(OrderQueueTest, AnOrderIsCommittedBeforeEnqueueReturns) {
    auto queue = open();
    auto reader = open();  // a connection of its own, which sees only what is committed
    for (int n = 0; n < 3; ++n) {
        const std::int64_t id = queue->enqueue(queue_test::order_of("live", n), OrderSource::live);
        const QueuedOrder seen = row(*reader, id);
        EXPECT_EQ(seen.order_json, queue_test::order_of("live", n));
        EXPECT_EQ(seen.state, OrderState::waiting);
        EXPECT_EQ(seen.holder, OrderHolder::other_running);
        EXPECT_EQ(seen.owner_pid, ::getpid());
        EXPECT_EQ(seen.received_at, now);
    }
}

TEST_F(OrderQueueTest, TheOrderTextComesBackByteForByte) {
    const std::vector<std::string> texts = {
        "{\"orderId\": 1234567890123456789012345, \"memo\": \"\xea\xb0\x80 \\u00e9\"}\r\n",
        std::string("nul \0 inside", 12),
        "\xff\xfe not UTF-8 \xc3",
        "",
        std::string(1 << 20, '[') + "deep",
    };
    {
        auto queue = open();
        for (const std::string& text : texts) queue->enqueue(text, OrderSource::file);
    }
    auto queue = open();  // the first queue has closed: its orders are earlier ones now
    EXPECT_THAT(jsons(queue->earlier_unprinted()), ElementsAreArray(texts));
    EXPECT_EQ(queue->adopt_earlier(), static_cast<int>(texts.size()));
    for (const std::string& text : texts) {
        const std::optional<QueuedOrder> taken = queue->take_next();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->order_json, text);
        EXPECT_EQ(taken->source, OrderSource::file);
    }
}

// What the Orders window lists of an order is read from it as it is
// queued, the same whatever the bytes: empty where there is nothing to show.
TEST_F(OrderQueueTest, TheCustomerPhoneAndTotalAreReadFromTheOrderAsItIsQueued) {
    struct Case {
        const char* name;
        std::string json;
        std::string listed;  // customer | phone | total
    };
    const Case cases[] = {
        {"an order", R"({"customer": {"name": "Kim", "phone": "01012345678"}, "total": 22500})",
         "Kim | 01012345678 | 22500"},
        {"a total of 25 digits", R"({"customer": {"name": "Kim"}, "total": 1234567890123456789012345})",
         "Kim |  | 1234567890123456789012345"},
        {"a floating total", R"({"total": 1.10})", " |  | 1.1"},
        {"a total in text", R"({"total": "22,500원"})", " |  | 22,500원"},
        {"a null total", R"({"customer": {"name": "Kim", "phone": "010"}, "total": null})", "Kim | 010 | "},
        {"a name and phone that are not text", R"({"customer": {"name": 7, "phone": 1012345678}, "total": 1})",
         " |  | 1"},
        {"a customer that is not an object", R"({"customer": "Kim", "total": 1})", " |  | 1"},
        {"an array", R"([{"customer": {"name": "Kim"}}])", " |  | "},
        {"not JSON", "{\"customer\": {\"name\": \"Kim\"", " |  | "},
        {"not UTF-8", "{\"customer\": {\"name\": \"\xff\"}}", " |  | "},
        {"nothing", "", " |  | "},
    };
    auto queue = open();
    EXPECT_FALSE(queue->order(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t id = queue->enqueue(c.json, OrderSource::live);
        const QueuedOrder row = queue->order(id).value();
        EXPECT_EQ(row.customer + " | " + row.phone + " | " + row.total, c.listed);
        EXPECT_EQ(row.order_json, c.json);
        const QueuedOrder listed = OrderQueueTest::row(*queue, id);
        EXPECT_EQ(listed.customer + " | " + listed.phone + " | " + listed.total, c.listed);
    }
    // The row as it is after each change.
    const std::int64_t id = queue->take_next().value().id;
    queue->record_failure(id, "paper out");
    EXPECT_EQ(shown(queue->order(id).value()), "waiting, 1 attempts, failure: paper out");
    EXPECT_EQ(queue->order(id).value().holder, OrderHolder::this_queue);
    EXPECT_EQ(open()->order(id).value().holder, OrderHolder::other_running);
    EXPECT_FALSE(queue->order(id + 1000));
}

TEST_F(OrderQueueTest, StatesAcrossAFailureARetryAndAReprint) {
    auto queue = open();
    const std::int64_t first = queue->enqueue("first", OrderSource::live);
    const std::int64_t second = queue->enqueue("second", OrderSource::live);
    const auto take = [&] {
        const std::optional<QueuedOrder> taken = queue->take_next();
        return taken ? taken->order_json + ": " + shown(*taken) : "nothing";
    };

    // A look at the next order leaves it as it is.
    EXPECT_EQ(queue->peek_next().value().id, first);
    EXPECT_EQ(shown(row(*queue, first)), "waiting, 0 attempts");
    EXPECT_EQ(take(), "first: printing, 1 attempts");
    EXPECT_EQ(queue->peek_next().value().id, second);
    queue->set_receipt_number(first, 7);
    queue->record_failure(first, "printer not reachable at 127.0.0.1:9100");
    EXPECT_EQ(shown(row(*queue, first)),
              "waiting, 1 attempts, number 7, failure: printer not reachable at 127.0.0.1:9100");
    EXPECT_EQ(queue->counts().waiting, 2);
    // The failed order stays first in line and keeps its number.
    EXPECT_EQ(take(), "first: printing, 2 attempts, number 7, failure: printer not reachable at 127.0.0.1:9100");
    queue->mark_printed(first);
    EXPECT_EQ(row(*queue, first).printed_at, now);
    EXPECT_EQ(take(), "second: printing, 1 attempts");
    queue->mark_unprintable(second, "the order has no items");
    EXPECT_FALSE(queue->peek_next());
    EXPECT_EQ(take(), "nothing");
    EXPECT_EQ(shown(row(*queue, second)), "unprintable, 1 attempts, failure: the order has no items");
    EXPECT_EQ(queue->counts().printed_today, 1);
    EXPECT_EQ(queue->counts().waiting, 0);

    // Only an order being printed can be marked.
    for (const auto& mark : std::vector<std::function<void()>>{
             [&] { queue->mark_printed(first); }, [&] { queue->record_failure(second, "x"); },
             [&] { queue->set_receipt_number(first, 8); }, [&] { queue->mark_unprintable(12345, "x"); }}) {
        EXPECT_THROW(mark(), QueueError);
    }

    // Printed again: behind the order waiting now, with its number.
    queue->print_again(first);
    const std::int64_t third = queue->enqueue("third", OrderSource::live);
    queue->print_again(first);  // already waiting: stays where it is
    queue->print_again(second);
    EXPECT_EQ(take(), "first: printing, 3 attempts, number 7, failure: printer not reachable at 127.0.0.1:9100");
    EXPECT_EQ(take(), "third: printing, 1 attempts");
    EXPECT_EQ(take(), "second: printing, 2 attempts, failure: the order has no items");
    EXPECT_EQ(row(*queue, third).state, OrderState::printing);
}

// --- how long printed orders stay ---

TEST_F(OrderQueueTest, PrintedAndUnprintableOrdersGoAfterKeepDays) {
    const QueueTime later = now + 60 * kDay;
    struct Case {
        const char* name;
        std::optional<QueueTime> printed_at;  // none: left waiting
        bool unprintable;
        bool kept;
    };
    const Case cases[] = {
        {"printed a moment more than 30 days ago", later - 30 * kDay - 1ms, false, false},
        {"printed 30 days ago", later - 30 * kDay, false, true},
        {"printed yesterday", later - kDay, false, true},
        {"unprintable long ago", now, true, false},
        {"waiting since long ago", std::nullopt, false, true},
    };
    std::vector<std::string> kept;
    {
        auto queue = open(30);
        for (const Case& c : cases) {
            queue->enqueue(c.name, OrderSource::live);
            if (c.kept) kept.insert(kept.begin(), c.name);
            if (!c.printed_at && !c.unprintable) continue;
            const std::int64_t id = queue->take_next().value().id;
            if (c.unprintable) {
                queue->mark_unprintable(id, "no receipt");
                continue;
            }
            const QueueTime received = now;
            now = *c.printed_at;
            queue->mark_printed(id);
            now = received;
        }
        EXPECT_EQ(queue->remove_expired(), 0);
    }
    now = later;
    auto queue = open(30);  // opening removes them
    std::vector<std::string> listed = jsons(queue->recent(100000));
    EXPECT_EQ(listed, kept);
    EXPECT_EQ(queue->remove_expired(), 0);
    now += 2 * kDay;
    EXPECT_EQ(queue->remove_expired(), 1);  // printed "30 days ago" is now 32 days old
}

// Once old orders have gone and most of the file is free, the file gives the
// space back to the disk.
TEST_F(OrderQueueTest, RemovingOldOrdersGivesTheSpaceBack) {
    {
        auto queue = open(30);
        for (int i = 0; i < 400; ++i) {
            queue->enqueue(std::string(4000, static_cast<char>('a' + i % 26)), OrderSource::live);
            queue->mark_printed(queue->take_next().value().id);
        }
        queue->enqueue("still waiting", OrderSource::live);
    }
    const auto full = fs::file_size(path());
    now += 60 * kDay;
    {
        auto queue = open(30);  // opening removes them
        EXPECT_EQ(jsons(queue->recent(100000)), std::vector<std::string>{"still waiting"});
    }
    EXPECT_LT(fs::file_size(path()) * 4, full);
}

TEST_F(OrderQueueTest, RecentOrdersAndTheCountsOfToday) {
    auto queue = open(365);
    auto other = open(365);
    const QueueTime today = now;
    const auto at = [&](QueueTime t, auto&& action) {
        now = t;
        action();
        now = today;
    };
    const auto received_and_printed = [&](const char* text, QueueTime received, QueueTime printed) {
        at(received, [&] { queue->enqueue(text, OrderSource::live); });
        at(printed, [&] { queue->mark_printed(queue->take_next().value().id); });
    };
    received_and_printed("printed 40 days ago", today - 40 * kDay, today - 40 * kDay);
    received_and_printed("printed late yesterday", today - 2 * kDay, today - 13h);
    received_and_printed("printed this morning", today - 2h, today - 1h);
    // Counted by when it printed, not when it came.
    received_and_printed("received late yesterday, printed this morning", today - 13h, today - 2h);
    at(today - 40 * kDay, [&] { queue->enqueue("waiting for 40 days", OrderSource::live); });
    at(today - 1min, [&] { queue->enqueue("waiting", OrderSource::live); });
    other->enqueue("waiting in another program", OrderSource::live);

    EXPECT_THAT(jsons(queue->recent(7)), ElementsAre("waiting in another program", "waiting", "printed this morning",
                                                     "received late yesterday, printed this morning",
                                                     "printed late yesterday", "waiting for 40 days"));
    const QueueCounts counts = queue->counts();
    EXPECT_EQ(counts.printed_today, 2);
    EXPECT_EQ(counts.waiting, 2);
}

// --- processes sharing one database ---

TEST_F(OrderQueueTest, ProcessesAtWorkNeverTakeEachOthersOrders) {
    constexpr int kRounds = 3, kBurst = 20;
    auto queue = open();
    queue_test::OwnOrders own(*queue, "test");
    std::map<std::string, long> pid_of_tag{{"test", ::getpid()}};
    std::vector<std::unique_ptr<Peer>> peers;
    for (const std::string tag : {"peer-a", "peer-b"}) {
        peers.push_back(std::make_unique<Peer>(std::vector<std::string>{path(), tag}));
        pid_of_tag[tag] = peers.back()->pid();
    }
    // Each round, all three receive a burst at once, then all print theirs
    // at once while the others' orders wait in the same table.
    const auto all = [&](const std::string& command, const std::function<std::string()>& own_part) {
        for (auto& peer : peers) peer->say(command);
        EXPECT_EQ(own_part(), "") << command;
        for (auto& peer : peers) EXPECT_EQ(peer->read_line(), "ok") << command;
    };
    for (int round = 0; round < kRounds; ++round) {
        all("enqueue " + std::to_string(kBurst), [&] {
            own.enqueue(kBurst);
            return std::string();
        });
        all("print " + std::to_string(kBurst), [&] { return own.print(kBurst); });
    }
    for (auto& peer : peers) {
        peer->close_input();
        EXPECT_EQ(peer->wait(), 0);
    }

    const std::vector<QueuedOrder> rows = queue->recent(1);
    EXPECT_EQ(rows.size(), 3u * kRounds * kBurst);
    for (const QueuedOrder& r : rows) {
        const std::string tag = r.order_json.substr(9, r.order_json.find('"', 9) - 9);
        EXPECT_EQ(r.owner_pid, pid_of_tag.at(tag)) << r.order_json;
        EXPECT_EQ(r.state, OrderState::printed) << r.order_json;
    }
}

TEST_F(OrderQueueTest, ARunningHoldersOrdersAreLeftAloneAndAnEndedOnesAreEarlier) {
    struct Case {
        const char* name;
        bool killed;  // else it closes its queue and exits
    };
    for (const Case c : {Case{"killed", true}, Case{"closed", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env.root() / "state");
        auto queue = open();
        Peer peer({path(), "held"});
        peer.say("enqueue 3");
        peer.say("take 1");
        ASSERT_EQ(peer.read_line(), "ok");
        ASSERT_EQ(peer.read_line(), "ok");

        const std::int64_t mine = queue->enqueue("mine", OrderSource::live);
        EXPECT_EQ(queue->take_next().value().id, mine);  // never one of the peer's
        queue->record_failure(mine, "printer not reachable");
        EXPECT_TRUE(queue->earlier_unprinted().empty());
        EXPECT_EQ(queue->adopt_earlier(), 0);
        const std::vector<QueuedOrder> listed = queue->recent(1);
        ASSERT_EQ(listed.size(), 4u);
        const QueuedOrder& held = listed.front();  // the peer's clock is the real one, far after the test's
        EXPECT_EQ(held.holder, OrderHolder::other_running);
        EXPECT_EQ(held.owner_pid, peer.pid());
        try {
            queue->print_again(held.id);
            ADD_FAILURE() << "took a running program's order";
        } catch (const QueueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("another running program (process " + std::to_string(peer.pid()) + ")"));
        }

        if (c.killed) {
            peer.kill_hard();
            EXPECT_EQ(peer.wait(), -1);
        } else {
            peer.close_input();
            EXPECT_EQ(peer.wait(), 0);
        }
        std::vector<QueuedOrder> earlier = queue->earlier_unprinted();
        EXPECT_THAT(jsons(earlier), ElementsAre(queue_test::order_of("held", 0), queue_test::order_of("held", 1),
                                                queue_test::order_of("held", 2)));
        EXPECT_EQ(earlier.front().state, OrderState::printing);
        EXPECT_EQ(earlier.front().holder, OrderHolder::earlier_run);
        auto later_start = open();
        EXPECT_EQ(later_start->earlier_unprinted().size(), 3u);  // also for a process started after the end

        EXPECT_EQ(queue->adopt_earlier(), 3);
        EXPECT_TRUE(later_start->earlier_unprinted().empty());
        EXPECT_EQ(later_start->adopt_earlier(), 0);
        std::vector<std::string> taken;
        while (const std::optional<QueuedOrder> order = queue->take_next()) {
            taken.push_back(order->order_json + ": " + shown(*order));
            queue->mark_printed(order->id);
        }
        EXPECT_THAT(taken, ElementsAre(queue_test::order_of("held", 0) + ": printing, 2 attempts, number 1",
                                       queue_test::order_of("held", 1) + ": printing, 1 attempts",
                                       queue_test::order_of("held", 2) + ": printing, 1 attempts",
                                       "mine: printing, 2 attempts, failure: printer not reachable"));
        // The lock files of ended holders do not pile up.
        EXPECT_EQ(std::distance(fs::directory_iterator(path() + "-owners"), fs::directory_iterator()), 2);
    }
}

// Whether an owner still runs is checked by taking its lock file shared for
// a moment. Another program checking the same owner at that moment holds it
// shared too, which must not pass for the owner's own lock: an owner that
// has ended stays ended, and its orders earlier ones, whoever else looks.
TEST_F(OrderQueueTest, AnEndedOwnerIsNotTakenForRunningWhileAnotherProgramChecksIt) {
    auto queue = open();
    Peer peer({path(), "ended"});
    peer.say("enqueue 2");
    ASSERT_EQ(peer.read_line(), "ok");
    peer.kill_hard();  // its lock file stays behind, locked by nobody
    ASSERT_EQ(peer.wait(), -1);
    // Its lock file, found by the process id written in it.
    std::optional<fs::path> lock_file;
    for (const fs::directory_entry& entry : fs::directory_iterator(path() + "-owners")) {
        long pid = 0;
        std::ifstream(entry.path()) >> pid;
        if (pid == peer.pid()) lock_file = entry.path();
    }
    ASSERT_TRUE(lock_file);
    // The other program's check: a shared lock on an open of its own, which
    // flock treats as another process's.
    const int checker = ::open(lock_file->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(checker, 0);
    ASSERT_EQ(::flock(checker, LOCK_SH | LOCK_NB), 0);

    const std::vector<QueuedOrder> earlier = queue->earlier_unprinted();
    EXPECT_THAT(jsons(earlier), ElementsAre(queue_test::order_of("ended", 0), queue_test::order_of("ended", 1)));
    for (const QueuedOrder& order : earlier) EXPECT_EQ(order.holder, OrderHolder::earlier_run);
    EXPECT_EQ(queue->adopt_earlier(), 2);
    ::close(checker);
}

}  // namespace
