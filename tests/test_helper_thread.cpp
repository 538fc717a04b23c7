#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tallyslip/helper_thread.hpp"

using namespace tallyslip;

TEST(HelperThread, JobsRunElsewhereInTheOrderGivenAndAreWaitedFor) {
    const std::thread::id poster = std::this_thread::get_id();
    std::vector<int> order;  // only the helper writes it until the waits below
    std::thread::id ran_on;
    {
        HelperJob first([&] {
            // Slow enough that the poster goes on meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran_on = std::this_thread::get_id();
            order.push_back(1);
        });
        HelperJob second([&] { order.push_back(2); });
        second.wait();
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        // `first` is waited for by its destructor only.
    }
    EXPECT_NE(ran_on, poster);
    EXPECT_FALSE(on_helper_thread());
}

TEST(HelperThread, WaitThrowsWhatTheJobThrewAndTheDestructorDropsIt) {
    HelperJob failing([] { throw std::runtime_error("band 3 could not be written"); });
    try {
        failing.wait();
        ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "band 3 could not be written");
    }
    // Never asked for: dropped, and the helper goes on with the next job.
    { HelperJob ignored([] { throw std::runtime_error("nobody asks"); }); }
    std::atomic<bool> ran{false};
    HelperJob next([&] { ran = true; });
    next.wait();
    EXPECT_TRUE(ran);
}

TEST(HelperThread, AJobHandedOverFromTheHelperRunsThereAtOnce) {
    // Waiting on the helper for a job queued behind itself would never end.
    bool inner_ran_inline = false;
    HelperJob outer([&] {
        EXPECT_TRUE(on_helper_thread());
        const std::thread::id here = std::this_thread::get_id();
        std::thread::id inner_on;
        HelperJob inner([&] { inner_on = std::this_thread::get_id(); });
        inner.wait();
        inner_ran_inline = inner_on == here;
    });
    outer.wait();
    EXPECT_TRUE(inner_ran_inline);
}
