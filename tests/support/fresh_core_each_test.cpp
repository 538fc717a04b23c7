// Run whole, rather than one case per process as ctest runs it, a test
// program's cases would share what the core reads once per process: TEMP_PATH
// and the working folder in it, the Settings and the loggers. A later case
// would then render into the folder of an earlier case's environment, long
// removed. Each case starts the core afresh instead, as in a process of its
// own.

#include <gtest/gtest.h>

#include "tallyslip/startup.hpp"

namespace {

class FreshCoreEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { tallyslip::test_hooks::reset_core_state(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshCoreEachTest);
    return true;
}();

}  // namespace
