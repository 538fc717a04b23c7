#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/expect_throw_msg.hpp"
#include "tallyslip/system/helper_thread.hpp"

using namespace tallyslip;

namespace {

// The thread a job runs on when it is handed over and not waited for until
// it has run: the helper's, unless the job was kept on this thread.
std::thread::id where_a_job_left_alone_runs() {
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    HelperJob job([&] {
        ran_on = std::this_thread::get_id();
        ran = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    job.wait();
    return ran_on;
}

}  // namespace

TEST(HelperThread, JobsRunThereOrAreTakenBackAndRunHereInTheOrderGiven) {
    const std::thread::id poster = std::this_thread::get_id();
    std::vector<int> order;  // written by one job at a time, read after the waits
    std::thread::id first_on, second_on, third_on;
    std::atomic<bool> first_started{false};
    {
        HelperJob first([&] {
            first_started = true;
            // Busy long enough that the poster waits for the next ones meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            first_on = std::this_thread::get_id();
            order.push_back(1);
        });
        while (!first_started) std::this_thread::yield();
        HelperJob second([&] {
            second_on = std::this_thread::get_id();
            order.push_back(2);
        });
        HelperJob third([&] {
            third_on = std::this_thread::get_id();
            order.push_back(3);
        });
        // The helper is busy: the second and the third are taken back and
        // run here, after the first has ended there.
        second.wait();
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        // `first` and `third` are waited for by their destructors only.
    }
    EXPECT_NE(first_on, poster);
    EXPECT_EQ(second_on, poster);
    EXPECT_EQ(third_on, poster);

    // An idle helper takes the next job itself, without being waited for.
    EXPECT_NE(where_a_job_left_alone_runs(), poster);
}

TEST(HelperThread, WaitThrowsWhatTheJobThrewAndTheDestructorDropsIt) {
    HelperJob failing([] { throw std::runtime_error("band 3 could not be written"); });
    EXPECT_THROW_MSG(failing.wait(), std::runtime_error, "band 3 could not be written");
    // Never asked for: dropped, and the helper goes on with the next job.
    {
        HelperJob ignored([] { throw std::runtime_error("nobody asks"); });
    }
    std::atomic<bool> ran{false};
    HelperJob next([&] { ran = true; });
    next.wait();
    EXPECT_TRUE(ran);
}

TEST(HelperThread, AJobHandedOverFromTheHelperRunsThereAtOnce) {
    // Waiting on the helper for a job queued behind itself would never end.
    const std::thread::id poster = std::this_thread::get_id();
    std::atomic<bool> done{false};
    std::thread::id outer_on;
    bool inner_ran_inline = false;
    HelperJob outer([&] {
        outer_on = std::this_thread::get_id();
        const std::thread::id here = outer_on;
        std::thread::id inner_on;
        HelperJob inner([&] { inner_on = std::this_thread::get_id(); });
        inner.wait();
        inner_ran_inline = inner_on == here;
        done = true;
    });
    // Left to the helper, not taken back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    outer.wait();
    EXPECT_NE(outer_on, poster);
    EXPECT_TRUE(inner_ran_inline);
}

TEST(HelperThread, JobsKeptHereRunOnTheirOwnThreadAtOnce) {
    const std::thread::id here = std::this_thread::get_id();
    {
        HelperJobsKeptHere kept;
        std::thread::id kept_on;
        HelperJob job([&] { kept_on = std::this_thread::get_id(); });
        EXPECT_EQ(kept_on, here);  // already run, before any wait
        job.wait();
        EXPECT_EQ(where_a_job_left_alone_runs(), here);
    }
    // Handed over again once the scope has ended.
    EXPECT_NE(where_a_job_left_alone_runs(), here);
}
