// An enqueued order must survive a power cut from the moment enqueue
// returns: the call flushes the database's journal, which holds the new row,
// to disk. This executable stands between SQLite and the flushes and records
// which files they flush.

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_env.hpp"
#include "tallyslip/queue/order_queue.hpp"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_flushed;

void record(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    std::lock_guard lock(g_mutex);
    g_flushed.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
    record(fd);
    return next<int (*)(int)>("fsync")(fd);
}
int fdatasync(int fd) {
    record(fd);
    return next<int (*)(int)>("fdatasync")(fd);
}
}

namespace {

using namespace tallyslip;

std::vector<std::string> flushes_during(const std::function<void()>& call) {
    {
        std::lock_guard lock(g_mutex);
        g_flushed.clear();
    }
    call();
    std::lock_guard lock(g_mutex);
    return g_flushed;
}

TEST(QueueDurability, EnqueueFlushesTheJournalBeforeItReturns) {
    tallyslip::testing::IsolatedEnv env;
    const std::string path = (std::filesystem::canonical(env.root()) / "orders.sqlite3").string();
    OrderQueue queue(QueueOptions{path});
    // Every time, also after the printing worker's marks in between.
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_THAT(flushes_during([&] { queue.enqueue("{\"orderId\": 1}", OrderSource::live); }),
                    ::testing::Contains(path + "-wal"));
        const std::int64_t id = queue.take_next().value().id;
        queue.set_receipt_number(id, n + 1);
        queue.mark_printed(id);
    }
}

}  // namespace
