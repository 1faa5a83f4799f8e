#include "vesk/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { vesk::log::resetForTests(); }
    void TearDown() override { vesk::log::resetForTests(); }

    std::shared_ptr<vesk::TestClock> clock_ =
        std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 15, 14, 3, 27));
    vesk::ScopedClock scoped_{clock_};
    vtest::TempDir dir_;

    std::string dayFile(const std::string& month, const std::string& day) const {
        return (dir_ / month / (day + ".log")).string();
    }
};

TEST_F(LogTest, LineFormatOnStandardOutputBeforeInitLog) {
    testing::internal::CaptureStdout();
    vesk::Info.Println("hello");
    const int line = __LINE__ + 1;
    vesk::Err.Printf("failed %s %d", "x", 5);
    vesk::Warn.Println("ends with newline\n");
    vesk::Trace.Println("not shown before set-up");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "INFO:14:03:27 hello\n"
                   "ERROR:14:03:27 log_test.cpp:" + std::to_string(line) + ": failed x 5\n"
                   "WARNING:14:03:27 log_test.cpp:" + std::to_string(line + 1) + ": ends with newline\n");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
