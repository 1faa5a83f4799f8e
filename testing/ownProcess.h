#pragma once
// Runs part of a test in a process of its own, for tests that change what holds
// for the whole process (its descriptor or file-size limit): the other tasks
// of the test binary (servers, loggers, sanitizer threads) never meet the
// change. The process is this test binary started anew with only the calling
// test selected (gtest's "threadsafe" death-test style), so it begins with a
// clean state rather than a copy of a process with tasks in the middle of work.
//
//   TEST(Listener, RunningOutOfDescriptors) {
//       vtest::inOwnProcess([] { ...the test, with its assertions... });
//   }
//
// The test fails when any assertion of the body failed; their messages are
// shown with the failure. Call it first in the test: whatever comes before
// runs in both processes.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "testing/database.h"

namespace vtest {

// The body's side: its assertions are collected and written to standard error,
// which the calling process shows, and the process ends with 1 when any failed.
[[noreturn]] inline void runAsOwnProcess(const std::function<void()>& body) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter collect(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    int failures = 0;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        ++failures;
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                     r.message());
    }
    std::fflush(stdout);
    // The process ends here, not at the end of a test run: what the run's
    // end would clean up is cleaned up now.
    dropTestDatabase();
    std::exit(failures > 0 ? 1 : 0);
}

inline void inOwnProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runAsOwnProcess(body), ::testing::ExitedWithCode(0), "") << "the test's own process failed";
}

}  // namespace vtest
