// The helpers the other tests lean on: an assertion that passed whatever was
// thrown, or an environment left changed, would hide faults everywhere.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/expect_throw_msg.hpp"
#include "support/test_env.hpp"

namespace tallyslip::testing {
namespace {

void throw_range(const char* message) { throw std::out_of_range(message); }
void throw_nothing() {}
void throw_int() { throw 7; }

TEST(ExpectThrowMsg, FailsSayingWhyUnlessTheTypeAndMessageAreRight) {
    // A type derived from the one named passes; the message is the whole one,
    // or, for _HAS, a part of it.
    EXPECT_THROW_MSG(throw_range("row 3 is past the end"), std::logic_error, "row 3 is past the end");
    EXPECT_THROW_MSG_HAS(throw_range("row 3 is past the end"), std::out_of_range, "past");

    // EXPECT_NONFATAL_FAILURE passes when its statement reports exactly one non-fatal failure
    // whose text contains the second argument, so the failures provoked here do not fail this
    // test.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw_range("row 3 is past the end"), std::out_of_range, "row 3"),
                            "with the message\n  \"row 3 is past the end\"\nexpected\n  \"row 3\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG_HAS(throw_range("row 3 is past the end"), std::out_of_range, "row 4"),
                            "expected it to contain\n  \"row 4\"");
    // An empty expected message does not excuse a missing throw. The failure quotes the statement
    // and the type as they were written in the call.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw_nothing(), std::out_of_range, ""),
                            "throw_nothing() was to throw std::out_of_range but threw nothing");
    // std::out_of_range is a std::logic_error and no relation of std::system_error, so the type is
    // refused although the message matches.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw_range("row 3"), std::system_error, "row 3"),
                            "was to throw std::system_error but threw an exception saying \"row 3\"");
    // An int has no what(), so the failure can only say that the thing thrown was no
    // std::exception.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG_HAS(throw_int(), std::exception, ""),
                            "threw something that is not a std::exception");
    // More text goes with the failure, as with any assertion.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW_MSG(throw_nothing(), std::exception, "") << "case 12", "case 12");
}

TEST(ExpectThrowMsg, AssertFormsEndTheTest) {
    // An ASSERT failure returns from the function it stands in. EXPECT_FATAL_FAILURE runs its
    // statement in a function of its own, so the lines below are still reached; for the same
    // reason the statement cannot use local variables of the test.
    EXPECT_FATAL_FAILURE(ASSERT_THROW_MSG(throw_nothing(), std::exception, "x"), "threw nothing");
    EXPECT_FATAL_FAILURE(ASSERT_THROW_MSG_HAS(throw_range("a"), std::out_of_range, "b"), "expected it to contain");
    EXPECT_EQ(thrown_message<std::out_of_range>([] { throw_range("row 3"); }), "row 3");
    // Nothing thrown gives a text of its own, which keeps it apart from an exception with an empty
    // message.
    EXPECT_EQ(thrown_message([] {}), "(no error)");
}

TEST(ScopedEnv, PutsBackWhatWasThereBeforeTheFirstChange) {
    ::setenv("TALLYSLIP_TEST_SET", "before", 1);
    ::unsetenv("TALLYSLIP_TEST_UNSET");
    ::setenv("TALLYSLIP_TEST_KEPT", "before", 1);
    {
        ScopedEnv env("TALLYSLIP_TEST_SET", "first");
        // The variable goes from "before" to "first" to "second" to unset. Putting back the value
        // seen at the latest change would restore "second".
        env.set("TALLYSLIP_TEST_SET", "second");
        env.set("TALLYSLIP_TEST_SET", std::nullopt);
        EXPECT_EQ(std::getenv("TALLYSLIP_TEST_SET"), nullptr);
        // An empty value is not an unset variable: getenv gives a pointer to "" here and must give
        // null again after the scope.
        env.set("TALLYSLIP_TEST_UNSET", "");
        EXPECT_STREQ(std::getenv("TALLYSLIP_TEST_UNSET"), "");
        // keep() changes nothing itself. The plain setenv after it bypasses the helper, and the
        // old value must come back all the same.
        env.keep("TALLYSLIP_TEST_KEPT");
        ::setenv("TALLYSLIP_TEST_KEPT", "changed by the test", 1);
    }
    EXPECT_STREQ(std::getenv("TALLYSLIP_TEST_SET"), "before");
    EXPECT_EQ(std::getenv("TALLYSLIP_TEST_UNSET"), nullptr);
    EXPECT_STREQ(std::getenv("TALLYSLIP_TEST_KEPT"), "before");
}

}  // namespace
}  // namespace tallyslip::testing
