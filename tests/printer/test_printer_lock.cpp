// The printer lock between processes: held by one process at a time per
// printer, waited for up to its bound, passed on in turns, kept in a folder
// of this user's alone; and a receipt that waits for it does not count the
// wait as the printer stalling.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "printer/test_printing_support.hpp"
#include "support/expect_throw_msg.hpp"
#include "support/other_user.hpp"
#include "support/test_env.hpp"
#include "tallyslip/printer/escpos.hpp"
#include "tallyslip/printer/printer_lock.hpp"
#include "tallyslip/printer/transport.hpp"
#include "tallyslip/system/temp_path.hpp"

namespace tallyslip::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const KEY = "127.0.0.1:9100";
const char* const PRINTER = "the printer at 127.0.0.1:9100";

// A child process that takes the lock of `key`, says so through a pipe and
// holds it until told to let go (or for `hold` when given).
class LockHolder {
public:
    explicit LockHolder(const std::string& key, std::optional<std::chrono::milliseconds> hold = std::nullopt) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            PrinterLock lock(key, "the printer");
            char c = 1;
            (void)::write(ready[1], &c, 1);
            if (hold) {
                std::this_thread::sleep_for(*hold);
            } else {
                (void)::read(release[0], &c, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("the lock holder did not start");
        ::close(ready[0]);
    }
    ~LockHolder() {
        let_go();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    void let_go() {
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
    }
    // In a process forked from the test: closes its copy of the way to tell
    // the holder to let go, which would keep it holding after let_go().
    void forget_in_child() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

class PrinterLockTest : public ::testing::Test {
protected:
    IsolatedEnv env;
    // The lock folder under TEMP_PATH, where a session gives no runtime folder.
    ScopedEnv no_runtime_folder{"XDG_RUNTIME_DIR", std::nullopt};
    void SetUp() override {
        test_hooks::reset_temp_path();
        test_hooks::reset_printer_lock_stop();
    }
    void TearDown() override {
        test_hooks::set_printer_lock_wait(0ms);
        test_hooks::set_printer_lock_clock(nullptr);
        test_hooks::reset_printer_lock_stop();
        test_hooks::set_network_timeouts({});
    }
};

TEST_F(PrinterLockTest, HeldByOneProcessAtATimePerPrinter) {
    test_hooks::set_printer_lock_wait(300ms);
    LockHolder other(KEY);
    // Another printer is free meanwhile.
    EXPECT_NO_THROW(PrinterLock("127.0.0.1:9101", "the printer at 127.0.0.1:9101"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_THROW_MSG(PrinterLock lock(KEY, PRINTER), PrinterError,
                     "the printer at 127.0.0.1:9100 is busy with another print");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    other.let_go();
    test_hooks::set_printer_lock_wait(30s);
    PrinterLock lock(KEY, PRINTER);
    EXPECT_EQ(fs::status(lock.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Without a runtime folder: the user's own state folder, not TEMP_PATH.
    EXPECT_EQ(fs::path(lock.path()).parent_path(), env.home() / ".local/state/tallyslip/locks");
}

TEST_F(PrinterLockTest, StoppingEndsAWaitAtOnce) {
    LockHolder other(KEY);
    std::thread stopper([] {
        std::this_thread::sleep_for(200ms);
        stop_waiting_for_printers();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(PrinterLock(KEY, PRINTER), PrinterError);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not the 120 s bound
}

// Two processes printing runs at once take turns, strictly: one that lets
// the printer go and wants it back at once queues behind the one waiting,
// every time. Both are waiting before either gets the printer, and each
// holds it far longer than the other needs to get in line.
TEST_F(PrinterLockTest, TwoRunsTakeTurns) {
    constexpr int kTurns = 6;
    const fs::path trace = env.temp_path() / "trace";
    std::optional<LockHolder> gate(std::in_place, KEY);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    auto run = [&](char name) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        gate->forget_in_child();
        (void)::write(ready[1], &name, 1);
        for (int i = 0; i < kTurns; ++i) {
            PrinterLock lock(KEY, PRINTER);
            std::ofstream(trace, std::ios::app) << name;
            std::this_thread::sleep_for(100ms);  // a receipt
        }
        ::_exit(0);
    };
    const pid_t a = run('a');
    const pid_t b = run('b');
    ::close(ready[1]);
    // Both are on their way to the printer before the gate opens.
    char started[2];
    std::size_t got = 0;
    while (got < sizeof started) {
        const ssize_t n = ::read(ready[0], started + got, sizeof started - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(ready[0]);
    ASSERT_EQ(got, sizeof started);
    gate.reset();
    int status = 0;
    ::waitpid(a, &status, 0);
    ::waitpid(b, &status, 0);
    std::stringstream text;
    text << std::ifstream(trace).rdbuf();
    const std::string order = text.str();
    std::string ab, ba;
    for (int i = 0; i < kTurns; ++i) {
        ab += "ab";
        ba += "ba";
    }
    EXPECT_TRUE(order == ab || order == ba) << order;
}

// Unless a test shortens it, a receipt waits two minutes for another print
// to let the printer go, and then gives up. The wait runs on a clock of the
// test's own here, each look at it two seconds after the one before.
std::atomic<int> g_looks{0};
std::chrono::steady_clock::time_point two_seconds_a_look() {
    return std::chrono::steady_clock::time_point{} + 2s * g_looks++;
}

TEST_F(PrinterLockTest, ByDefaultAReceiptWaitsTwoMinutesForAnotherPrint) {
    LockHolder other(KEY);
    for (const bool shortened_before : {false, true}) {
        SCOPED_TRACE(shortened_before ? "after a shorter wait was put back" : "from the start");
        if (shortened_before) {
            test_hooks::set_printer_lock_wait(5s);
            test_hooks::set_printer_lock_wait(0ms);
        }
        g_looks = 0;
        test_hooks::set_printer_lock_clock(two_seconds_a_look);
        EXPECT_THROW(PrinterLock(KEY, PRINTER), PrinterError);
        test_hooks::set_printer_lock_clock(nullptr);
        // The first look sets the deadline; the last finds it passed.
        const auto waited = 2s * (g_looks.load() - 1);
        EXPECT_GE(waited, 120s) << waited.count() << " s";
        EXPECT_LT(waited, 122s) << waited.count() << " s";
    }
}

TEST_F(PrinterLockTest, RefusesAFolderOthersCanWriteAndFollowsXdgRuntimeDir) {
    const fs::path shared = env.home() / ".local/state/tallyslip/locks";
    fs::create_directories(shared);
    // Anyone, or the user's group, may write into it.
    for (const fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all}) {
        fs::permissions(shared, mode);
        EXPECT_THROW_MSG_HAS(PrinterLock lock(KEY, PRINTER), std::system_error, "is not a folder of this user's alone");
    }
    fs::permissions(shared, fs::perms::owner_all);
    // A link planted at a lock file's name is not followed.
    const fs::path elsewhere = env.root() / "elsewhere";
    std::ofstream(elsewhere) << "";
    fs::create_symlink(elsewhere, shared / "printer-127.0.0.1:9100.lock");
    EXPECT_THROW(PrinterLock(KEY, PRINTER), std::system_error);
    fs::remove(shared / "printer-127.0.0.1:9100.lock");
    const fs::path runtime = env.temp_path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ScopedEnv runtime_folder("XDG_RUNTIME_DIR", runtime.string());
    PrinterLock lock(KEY, PRINTER);
    EXPECT_EQ(fs::path(lock.path()), runtime / "tallyslip" / "printer-127.0.0.1:9100.lock");
}

// Where the session gives no runtime folder, a folder another user planted
// in a shared TEMP_PATH, where the locks once lay, holds up no receipt.
TEST_F(PrinterLockTest, AFolderAnotherUserPlantedInASharedTempPathIsNotUsed) {
    const fs::path shared = env.root() / "shared";
    make_shared_folder(shared);
    const std::string planted = (shared / ("tallyslip-locks-" + std::to_string(::getuid()))).string();
    if (!as_another_user(planted, "mkdir -m 777 " + planted)) GTEST_SKIP() << "another user needs root";
    ScopedEnv shared_temp_path("TEMP_PATH", shared.string());
    test_hooks::reset_temp_path();
    PrinterLock lock(KEY, PRINTER);
    EXPECT_EQ(fs::path(lock.path()).parent_path(), env.home() / ".local/state/tallyslip/locks");
}

// The wait for another print is not the printer stalling: a receipt that
// waits far longer than the no-progress limit still prints, whole.
TEST_F(PrinterLockTest, WaitingForTheLockIsNotAStall) {
    VirtualPrinterProcess printer;
    test_hooks::set_network_timeouts({5000ms, 300ms});
    const std::string receipt = (env.temp_path() / "r.png").string();
    write_png(receipt, RgbImage(576, 400, 0, 0, 0));
    {
        LockHolder other(printer.address(), 1200ms);
        EscposPrinter sender(std::make_unique<TcpTransport>(printer.address()));
        sender.image(receipt);
        sender.cut();
        sender.close();
    }
    printer.until_connection_end();
    EXPECT_EQ(printer.page_files(), std::vector<std::string>{"page-0001.png"});
}

}  // namespace
}  // namespace tallyslip::testing
