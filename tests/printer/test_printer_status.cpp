// The printer's real-time status: decoding the answer bytes, the query over
// a loopback peer of the test's own that answers as scripted, and the query
// against the real virtual printer in each of its states.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "printer/test_printing_support.hpp"
#include "support/expect_throw_msg.hpp"
#include "tallyslip/printer/status.hpp"

using namespace tallyslip;
using namespace tallyslip::testing;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

using Answer = std::optional<std::uint8_t>;
constexpr Answer NONE = std::nullopt;

TEST(PrinterStatusDecoding, StatusBytesAreTheOnesWithTheFixedBits) {
    for (std::uint8_t b : {0x12, 0x16, 0x1a, 0x1e, 0x32, 0x52, 0x7e}) EXPECT_TRUE(is_status_byte(b)) << int(b);
    // Bit 0 or bit 7 set, bit 1 or bit 4 clear.
    for (std::uint8_t b : {0x00, 0x13, 0x92, 0x10, 0x02, 0x93, 0xff, 0x6c}) EXPECT_FALSE(is_status_byte(b)) << int(b);
    int count = 0;
    for (int b = 0; b < 256; ++b) count += is_status_byte(static_cast<std::uint8_t>(b));
    EXPECT_EQ(count, 16);  // bits 2, 3, 5 and 6 free
}

TEST(PrinterStatusDecoding, AnswersGiveTheState) {
    struct Case {
        Answer printer, cause, paper;
        PrinterState state;
        const char* why;
    };
    const Case cases[] = {
        {0x12, 0x12, 0x12, PrinterState::Ready, "nothing set"},
        {0x16, 0x12, 0x12, PrinterState::Ready, "the drawer signal says nothing about printing"},
        {0x12, 0x12, 0x1e, PrinterState::PaperNearEnd, "near-end pair"},
        {0x12, 0x12, 0x16, PrinterState::Ready, "one bit of the near-end pair"},
        {0x12, 0x12, 0x1a, PrinterState::Ready, "the other bit of the near-end pair"},
        {0x1a, 0x32, 0x7e, PrinterState::PaperOut, "out of paper, as printers report it"},
        {0x1a, 0x12, 0x72, PrinterState::PaperOut, "paper-end pair alone"},
        {0x1a, 0x32, NONE, PrinterState::PaperOut, "printing stopped by the paper end"},
        {0x1a, 0x12, 0x52, PrinterState::Offline, "one bit of the paper-end pair"},
        {0x1a, 0x16, 0x12, PrinterState::CoverOpen, "cover open"},
        {0x1a, 0x36, 0x7e, PrinterState::CoverOpen, "cover open before paper out"},
        {0x1a, 0x52, 0x12, PrinterState::Offline, "an error"},
        {0x12, 0x52, 0x12, PrinterState::Offline, "an error, whatever the printer byte says"},
        {0x1a, 0x1a, 0x12, PrinterState::Offline, "paper fed by the button"},
        {0x1a, NONE, NONE, PrinterState::Offline, "off-line, cause not given"},
        {0x1a, 0x12, 0x1e, PrinterState::Offline, "off-line before near its end"},
        {0x12, NONE, NONE, PrinterState::Ready, "on-line, nothing more said"},
        {NONE, NONE, NONE, PrinterState::Unknown, "no answer"},
        {NONE, NONE, 0x1e, PrinterState::Unknown, "near its end, but not known to be on-line"},
        {NONE, 0x16, NONE, PrinterState::CoverOpen, "a cause without the printer byte"},
        {0x13, 0x12, 0x12, PrinterState::Unknown, "a printer byte that is no status byte"},
        {0x1a, 0xff, 0x7e, PrinterState::PaperOut, "a cause byte that is no status byte"},
        {0x12, 0x12, 0x9e, PrinterState::Ready, "a paper byte that is no status byte"},
    };
    for (const Case& c : cases) {
        PrinterStatus s = decode_printer_status(c.printer, c.cause, c.paper);
        EXPECT_EQ(s.state, c.state) << c.why;
        // The answers are kept for the log, those that are status bytes.
        auto kept = [](Answer a) { return a && is_status_byte(*a) ? a : NONE; };
        EXPECT_EQ(s.printer, kept(c.printer)) << c.why;
        EXPECT_EQ(s.offline_cause, kept(c.cause)) << c.why;
        EXPECT_EQ(s.paper_sensor, kept(c.paper)) << c.why;
    }
}

TEST(PrinterStatusDecoding, TextForTheOperatorAndWhetherToPrint) {
    struct Case {
        PrinterState state;
        const char* text;
        bool can_print;
    };
    const Case cases[] = {
        {PrinterState::Ready, "Printer ready", true},
        {PrinterState::PaperNearEnd, "Printer: paper near its end", true},
        {PrinterState::PaperOut, "Printer: paper out", false},
        {PrinterState::CoverOpen, "Printer: cover open", false},
        {PrinterState::Offline, "Printer: off-line", false},
        {PrinterState::Unknown, "Printer: status unknown", true},
    };
    for (const Case& c : cases) {
        PrinterStatus s{c.state, NONE, NONE, NONE};
        EXPECT_EQ(s.text(), c.text);
        EXPECT_EQ(printer_state_text(c.state), c.text);
        EXPECT_EQ(s.can_print(), c.can_print) << c.text;
    }
}

// A network printer on loopback that answers the n-th DLE EOT request for
// each n with the next bytes the test gave for it (none left: silence), and
// keeps everything it received.
class AnsweringPeer {
public:
    explicit AnsweringPeer(std::map<int, std::deque<Bytes>> answers) : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Everything received, once the sender has closed the connection.
    Bytes received() {
        std::unique_lock lock(mutex_);
        ended_cv_.wait(lock, [&] { return ended_; });
        return received_;
    }
    // Whether the sender ended the connection with a reset.
    bool reset() {
        std::unique_lock lock(mutex_);
        ended_cv_.wait(lock, [&] { return ended_; });
        return reset_;
    }

private:
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        size_t parsed = 0;
        std::uint8_t buf[256];
        while (fd >= 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == ECONNRESET) reset_ = true;
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buf, buf + n);
            for (; parsed + 3 <= received_.size(); parsed += 3) {
                if (received_[parsed] != 0x10 || received_[parsed + 1] != 0x04) continue;
                auto& queue = answers_[received_[parsed + 2]];
                if (queue.empty()) continue;
                (void)::send(fd, queue.front().data(), queue.front().size(), MSG_NOSIGNAL);
                queue.pop_front();
            }
        }
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    std::map<int, std::deque<Bytes>> answers_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    Bytes received_;
    bool ended_ = false;
    bool reset_ = false;
};

Bytes requests(std::initializer_list<std::uint8_t> kinds) {
    Bytes all;
    for (std::uint8_t n : kinds) {
        Bytes r = escpos::status_request(n);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

constexpr std::chrono::milliseconds SHORT_LIMIT{100};

TEST(StatusQuery, AsksInTurnSkipsOtherBytesAndStopsAtTheFirstSilence) {
    struct Case {
        const char* name;
        std::map<int, std::deque<Bytes>> answers;
        PrinterState state;
        Bytes sent;
    };
    const Case cases[] = {
        {"every answer", {{1, {{0x12}}}, {2, {{0x12}}}, {4, {{0x12}}}}, PrinterState::Ready, requests({1, 2, 4})},
        {"other bytes before the answers",
         {{1, {{0x00, 0xff, 0x13, 0x92, 0x10, 0x1a}}}, {2, {{0x80, 0x32}}}, {4, {{0x7e}}}},
         PrinterState::PaperOut,
         requests({1, 2, 4})},
        // A late answer to 2 would pass for the answer to 4: 4 is never asked.
        {"silent after the first", {{1, {{0x1a}}}}, PrinterState::Offline, requests({1, 2})},
        {"silent", {}, PrinterState::Unknown, requests({1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringPeer peer(c.answers);
        TcpTransport transport(peer.address());
        EXPECT_EQ(query_printer_status(transport, SHORT_LIMIT).state, c.state);
        transport.close();
        EXPECT_EQ(peer.received(), c.sent);
    }
}

// Many printers never answer: the query gives up on such a printer after
// about a third of a second (STATUS_ANSWER_LIMIT), whichever way it is asked
// without a limit of the caller's own. Long enough for a printer on a busy
// network to answer, short enough that no receipt waits on a silent one.
TEST(StatusQuery, ASilentPrinterIsGivenUpOnAfterAboutAThirdOfASecond) {
    struct Case {
        const char* name;
        PrinterStatus (*ask)(const std::string& address);
    };
    const Case cases[] = {
        {"query_printer_status",
         [](const std::string& address) {
             TcpTransport transport(address);
             const PrinterStatus status = query_printer_status(transport);
             transport.close();
             return status;
         }},
        {"the printer handle",
         [](const std::string& address) {
             EscposPrinter printer(std::make_unique<TcpTransport>(address));
             const PrinterStatus status = printer.status();
             printer.close();
             return status;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringPeer silent({});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.ask(silent.address()).state, PrinterState::Unknown);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The bound is the behaviour; the margin is wide for a busy machine.
        EXPECT_GE(waited, 200ms) << waited.count() << " ms";
        EXPECT_LE(waited, 2000ms) << waited.count() << " ms";
        EXPECT_EQ(silent.received(), requests({1}));
    }
}

TEST(StatusQuery, ABytePastAnEarlierAnswerIsNotTakenForTheNext) {
    // Stray status bytes behind answers: one that would read as cover open
    // if taken for the answer to 2, one that would read as off-line if taken
    // for the next query's answer to 1, and one still unread at the close.
    AnsweringPeer peer({{1, {{0x12, 0x16}, {0x12}}}, {2, {{0x12}, {0x12}}}, {4, {{0x12, 0x1a}, {0x12, 0x12}}}});
    EscposPrinter printer(std::make_unique<TcpTransport>(peer.address()));
    EXPECT_EQ(printer.status(SHORT_LIMIT).state, PrinterState::Ready);
    EXPECT_EQ(printer.status(SHORT_LIMIT).state, PrinterState::Ready);
    printer.close();
    EXPECT_EQ(peer.received(), requests({1, 2, 4, 1, 2, 4}));
    // An unread byte must not make the close a reset, which tells a printer
    // that the job was abandoned.
    EXPECT_FALSE(peer.reset());
}

TEST(StatusQuery, TransportWithoutAWayBackIsUnknown) {
    auto log = std::make_shared<RecordingTransport::Log>();
    EscposPrinter printer(std::make_unique<RecordingTransport>(log));
    EXPECT_EQ(printer.status().state, PrinterState::Unknown);
    printer.cut();
    // The request is not mistaken for the start of the receipt: the reset
    // still travels with the first command.
    ASSERT_EQ(log->writes.size(), 2u);
    EXPECT_EQ(log->writes[0], (Bytes{0x10, 0x04, 1}));  // DLE EOT 1
    EXPECT_EQ(log->writes[1][0], 0x1b);
    EXPECT_EQ(log->writes[1][1], '@');
    printer.close();
    EXPECT_THROW(printer.status(), PrinterError);
}

TEST(StatusQuery, UnreachablePrinterThrowsAsAWriteWould) {
    VirtualPrinterProcess vp({"--refuse"});
    TcpTransport transport(vp.address());
    EXPECT_THROW_MSG(query_printer_status(transport), PrinterError,
                     "cannot connect to the printer at " + vp.address() + ": Connection refused");
}

PrinterStatus status_of(const VirtualPrinterProcess& vp) {
    EscposPrinter printer(std::make_unique<TcpTransport>(vp.address()));
    PrinterStatus status = printer.status();
    printer.close();
    return status;
}

TEST(VirtualPrinterStatus, EachStateIsReportedAsSuch) {
    struct Case {
        const char* option;
        PrinterState state;
    };
    const Case cases[] = {
        {"ready", PrinterState::Ready},        {"near-end", PrinterState::PaperNearEnd},
        {"paper-out", PrinterState::PaperOut}, {"cover-open", PrinterState::CoverOpen},
        {"off-line", PrinterState::Offline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        VirtualPrinterProcess vp({"--status", c.option});
        EXPECT_EQ(status_of(vp).state, c.state);
        EXPECT_THAT(vp.until_connection_end(),
                    ElementsAre("connection 1 opened", "connection 1 closed by the sender after 9 bytes"));
    }
}

TEST(VirtualPrinterStatus, PaperRunsOutOnASignalAndComesBackOnAnother) {
    IsolatedEnv env;
    VirtualPrinterProcess vp;
    EXPECT_EQ(status_of(vp).state, PrinterState::Ready);
    ::kill(vp.pid(), SIGUSR1);
    vp.lines_until("status: paper out");
    PrinterStatus out = status_of(vp);
    EXPECT_EQ(out.state, PrinterState::PaperOut);
    EXPECT_EQ(out.text(), "Printer: paper out");
    ::kill(vp.pid(), SIGUSR2);
    vp.lines_until("status: ready");
    EXPECT_EQ(status_of(vp).state, PrinterState::Ready);
}

}  // namespace
