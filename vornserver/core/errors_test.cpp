/*
 * Captures standard output around each reporter, splits it into lines and checks the level, source
 * position, text and stack of what was logged. The helpers lines and withoutTime make the output
 * comparable by removing the part that changes from run to run. The last test checks that failures
 * from other layers can be caught as the same type that checkErr throws.
 */
#include "vornserver/core/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vesk/database/xsql.h"
#include "vesk/props/props.h"

namespace vorn {
namespace {

// A last line without a newline is kept, and a final newline adds no empty entry, so the result's
// size is the number of lines logged.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

// "ERROR:12:34:56 file.cpp:42: text" -> "ERROR: file.cpp:42: text"
std::string withoutTime(const std::string& line) {
    // Eight characters of time and one space follow the first colon, so the rest starts at colon +
    // 10. In the example above the colon is at 5 and the file name at 15. Shorter lines come back
    // unchanged.
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.size() < colon + 10) return line;
    return line.substr(0, colon + 1) + line.substr(colon + 10);
}

TEST(ErrorReporters, NullErrorWritesNothing) {
    testing::internal::CaptureStdout();
    checkErr(vesk::Error());
    EXPECT_FALSE(dispErrStack(vesk::Error()));
    EXPECT_FALSE(isErr(vesk::Error()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ErrorReporters, CheckErrLogsTwiceWithStackAndRaisesTheSameValue) {
    const vesk::Error err("Table 'kelm.x' doesn't exist");
    int line = 0;
    testing::internal::CaptureStdout();
    try {
        // The default argument of checkErr records the line of the call, so this statement must
        // stay directly above it.
        line = __LINE__ + 1;
        checkErr(err);
        ADD_FAILURE() << "checkErr returned";
    } catch (const vesk::Failure& f) {
        EXPECT_EQ(f.error(), err);
        EXPECT_EQ(f.error().text(), err.text());
        EXPECT_STREQ(f.what(), err.text().c_str());
    }
    const auto out = lines(testing::internal::GetCapturedStdout());
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(withoutTime(out[0]), "ERROR:errors_test.cpp:" + std::to_string(line) + ": " + err.text());
    // Searching backwards from position 0 makes this a prefix test, which leaves the line number
    // in errors.cpp open.
    EXPECT_EQ(withoutTime(out[1]).rfind("ERROR:errors.cpp:", 0), 0u) << out[1];
    EXPECT_EQ(out[1].substr(out[1].size() - err.text().size()), err.text());
    // The stack entry names the functions on the way to checkErr.
    const std::string stack = [&] {
        std::string s;
        for (size_t i = 2; i < out.size(); ++i) s += out[i] + "\n";
        return s;
    }();
    EXPECT_EQ(stack.rfind("ERROR:", 0), 0u);
    EXPECT_NE(stack.find("vorn::checkErr"), std::string::npos) << stack;
    EXPECT_NE(stack.find("testing::Test::Run"), std::string::npos) << stack;
}

TEST(ErrorReporters, DispErrStackReportsWithoutRaising) {
    testing::internal::CaptureStdout();
    const int line = __LINE__ + 1;
    EXPECT_TRUE(dispErrStack(vesk::Error("lost connection")));
    const auto out = lines(testing::internal::GetCapturedStdout());
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(withoutTime(out[0]), "ERROR:errors_test.cpp:" + std::to_string(line) + ": lost connection");
    EXPECT_NE(out[1].find("errors.cpp:"), std::string::npos);
    std::string stack;
    for (size_t i = 2; i < out.size(); ++i) stack += out[i] + "\n";
    EXPECT_NE(stack.find("vorn::dispErrStack"), std::string::npos) << stack;
}

TEST(ErrorReporters, IsErrWarnsTwiceWithoutStack) {
    testing::internal::CaptureStdout();
    const int line = __LINE__ + 1;
    EXPECT_TRUE(isErr(vesk::ErrorString{"no such row"}));
    const auto out = lines(testing::internal::GetCapturedStdout());
    // Exactly two lines, which is how the test shows that no stack follows.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(withoutTime(out[0]), "WARNING:errors_test.cpp:" + std::to_string(line) + ": no such row");
    EXPECT_EQ(withoutTime(out[1]).rfind("WARNING:errors.cpp:", 0), 0u);
    // 11 is the length of "no such row".
    EXPECT_EQ(out[1].substr(out[1].size() - 11), "no such row");
}

// A task's catch site catches one type: what the database layer and the
// settings store raise is the very type checkErr raises.
TEST(ErrorReporters, TheDatabaseLayerRaisesTheSameFailureAsCheckErr) {
    // Each entry must throw vesk::Failure. One that returns normally leaves caught below 3, and
    // another exception type would escape the handler and fail the test.
    const std::vector<std::function<void()>> raisers = {
        [] { checkErr(vesk::fail("from checkErr")); },
        [] { vesk::xsql::DB db{std::shared_ptr<vesk::xsql::Pool>()}; },
        [] { vesk::props::New(vesk::xsql::DB()); },
    };
    testing::internal::CaptureStdout();
    int caught = 0;
    for (const auto& raise : raisers) {
        try {
            raise();
        } catch (const vesk::Failure& f) {
            EXPECT_TRUE(f.error());
            ++caught;
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(caught, 3);
}

}  // namespace
}  // namespace vorn
