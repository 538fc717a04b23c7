#pragma once

// Checking what a call throws, message included:
//
//   EXPECT_THROW_MSG(statement, Exception, text)      what() is text, exactly
//   EXPECT_THROW_MSG_HAS(statement, Exception, text)  what() contains text
//
// and the ASSERT_ forms, which end the test. They pass when the statement
// throws Exception or a type derived from it; a statement that throws
// nothing, or something else, fails them, and the failure says which (with
// the other exception's message). Like the other assertions they take more
// text with <<, e.g. the name of a table's case.
//
// thrown_message() gives back the message itself, for a check of its own.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

namespace tallyslip::testing {

// The message of the E that `f` throws; "(no error)" when `f` returns.
// Anything else that `f` throws goes on up.
template <class E = std::exception, class F>
std::string thrown_message(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

namespace throw_msg_detail {

enum class Match { whole, part };

inline std::string what_else_was_thrown() {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string("an exception saying \"") + e.what() + "\"";
    } catch (...) {
        return "something that is not a std::exception";
    }
}

template <class E, class F>
::testing::AssertionResult throws(F&& f, const char* statement, const char* type, const std::string& text,
                                  Match match) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        const std::string message = e.what();
        if (match == Match::whole ? message == text : message.find(text) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << statement << " threw " << type << " with the message\n  \"" << message << "\"\n"
               << (match == Match::whole ? "expected\n  \"" : "expected it to contain\n  \"") << text << "\"";
    } catch (...) {
        return ::testing::AssertionFailure()
               << statement << " was to throw " << type << " but threw " << what_else_was_thrown();
    }
    return ::testing::AssertionFailure() << statement << " was to throw " << type << " but threw nothing";
}

}  // namespace throw_msg_detail
}  // namespace tallyslip::testing

// `match` is whole or part; `on_failure` how gtest reports a failure.
#define TALLYSLIP_THROW_MSG_(statement, exception, text, match, on_failure) \
    GTEST_AMBIGUOUS_ELSE_BLOCKER_                                           \
    if (const ::testing::AssertionResult tallyslip_throw_result_ =          \
            ::tallyslip::testing::throw_msg_detail::throws<exception>(      \
                [&] { statement; }, #statement, #exception, (text),         \
                ::tallyslip::testing::throw_msg_detail::Match::match))      \
        ;                                                                   \
    else on_failure(tallyslip_throw_result_.failure_message())

#define EXPECT_THROW_MSG(statement, exception, text) \
    TALLYSLIP_THROW_MSG_(statement, exception, text, whole, GTEST_NONFATAL_FAILURE_)
#define EXPECT_THROW_MSG_HAS(statement, exception, text) \
    TALLYSLIP_THROW_MSG_(statement, exception, text, part, GTEST_NONFATAL_FAILURE_)
#define ASSERT_THROW_MSG(statement, exception, text) \
    TALLYSLIP_THROW_MSG_(statement, exception, text, whole, GTEST_FATAL_FAILURE_)
#define ASSERT_THROW_MSG_HAS(statement, exception, text) \
    TALLYSLIP_THROW_MSG_(statement, exception, text, part, GTEST_FATAL_FAILURE_)
