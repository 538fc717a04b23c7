#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tallyslip/system/allocator_tuning.hpp"
#include "tallyslip/system/helper_thread.hpp"

using namespace tallyslip;

namespace {

long thread_minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Allocates `bytes` as receipt canvases (580 x 1,400 RGB), writes every page
// and frees them: the page faults that cost the calling thread.
long faults_to_fill_canvases(std::size_t bytes) {
    constexpr std::size_t kCanvas = 580 * 1400 * 3;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<volatile char*> canvases;
    canvases.reserve(bytes / kCanvas + 1);
    const long before = thread_minor_faults();
    for (std::size_t done = 0; done < bytes; done += kCanvas) {
        auto* canvas = static_cast<volatile char*>(std::malloc(kCanvas));
        if (!canvas) throw std::bad_alloc();
        for (std::size_t at = 0; at < kCanvas; at += page) canvas[at] = 1;
        canvases.push_back(canvas);
    }
    const long faults = thread_minor_faults() - before;
    for (volatile char* canvas : canvases) std::free(const_cast<char*>(canvas));
    return faults;
}

}  // namespace

TEST(AllocatorTuning, MemoryMappedAheadIsReusedWithoutPageFaults) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    keep_freed_memory_for_reuse();

    // A thread's fresh heap costs a fault per page; the measure works.
    long cold = 0;
    std::thread([&] { cold = faults_to_fill_canvases(8 * kMiB); }).join();
    EXPECT_GT(cold, static_cast<long>(8 * kMiB / ::sysconf(_SC_PAGESIZE) / 2));

    // Mapped ahead, well beyond what the thread before left (a later thread
    // may take over its heap), the same work faults next to nothing.
    long warm = -1;
    std::thread([&] {
        map_heap_ahead(24 * kMiB);
        warm = faults_to_fill_canvases(20 * kMiB);
    }).join();
    EXPECT_LT(warm, 100);
}

TEST(AllocatorTuning, ReceiptMemoryIsMappedAheadOnTheCallingThreadAndOnTheHelper) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    keep_freed_memory_for_reuse();
    long here = -1, there = -1;
    std::thread::id caller, helper;
    std::thread([&] {
        caller = std::this_thread::get_id();
        map_receipt_memory_ahead();
        here = faults_to_fill_canvases(28 * kMiB);
        // Waited for only once it runs on the helper, so it is not taken back.
        std::atomic<bool> started{false};
        HelperJob job([&] {
            started = true;
            helper = std::this_thread::get_id();
            there = faults_to_fill_canvases(14 * kMiB);
        });
        while (!started) std::this_thread::yield();
        job.wait();
    }).join();
    EXPECT_NE(helper, caller);
    EXPECT_LT(here, 100);
    EXPECT_LT(there, 100);
}
