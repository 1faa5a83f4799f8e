/*
 * Exercises the log from the logging call down to the bytes in the day file and on standard
 * output, with a clock the tests move by hand and a temporary folder as log path. The writer, the
 * loggers' enabled flags and the hold are shared by the whole process, so each test starts and
 * ends by resetting them, and InitLog has to be called again wherever a day file is expected.
 * Expected lines spell out the clock's time and the source line of the call, so moving a logging
 * call away from its `__LINE__` breaks them.
 */
#include "vesk/log/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "testing/outputTap.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/log/batch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Member order matters: `scoped_` is built from `clock_`, so it comes after it. The reset in
// TearDown runs before any member is destroyed, which joins the truncation task and closes the day
// file while the test's clock and folder still exist.
class LogTest : public ::testing::Test {
protected:
    // Kept lines wait for their batch here, however slow the machine: the
    // hold has a test of its own.
    void SetUp() override {
        vesk::log::resetForTests();
        // The task that writes held lines sleeps at most 50 ms whatever the hold is, but it writes
        // only lines older than the hold. With an hour it still makes its passes and leaves every
        // batch of these tests alone.
        vesk::LogBatch::holdForTests(std::chrono::hours(1));
    }
    void TearDown() override {
        vesk::LogBatch::holdForTests(vesk::LogBatch::hold);
        vesk::log::resetForTests();
    }

    std::string dayFile(const std::string& month, const std::string& day) const {
        return (dir_ / month / (day + ".log")).string();
    }
    // The path is fixed to 15 March 2024 and does not follow `clock_`: after a test moves the
    // clock to another day, this still reads the file of the 15th. Tests also compare it with ""
    // before the first line has created the file.
    std::string today() const { return vtest::readFile(dayFile("202403", "15")); }
    std::string logs() const { return dir_.str(); }

    std::shared_ptr<vesk::TestClock> clock_ =
        std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 3, 15, 14, 3, 27));
    vesk::ScopedClock scoped_{clock_};
    vtest::TempDir dir_;
};

// Runs `fn` and returns what it printed on standard output.
template <class Fn>
std::string stdoutOf(Fn fn) {
    // gtest allows one capture of standard output at a time, so calls must not be nested, and `fn`
    // must not throw, or the capture would stay open. Nothing is left in the stdio buffer when the
    // capture ends, because the writer flushes after each piece it prints.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// The part of a line that only Warn, Err and Critical carry: the file name without its folders,
// then the line of the logging call. Info and Trace lines go straight from the time to the text.
std::string position(int line) { return "log_test.cpp:" + std::to_string(line) + ": "; }

TEST_F(LogTest, LineFormatOnStandardOutputBeforeInitLog) {
    int line = 0;
    std::string out = stdoutOf([&] {
        vesk::Info.Println("hello");
        // Gives the line of the Err call just below; Warn and Critical are then expected at `line
        // + 1` and `line + 2`, so these three calls must stay on consecutive lines.
        line = __LINE__ + 1;
        vesk::Err.Printf("failed %s %d", "x", 5);
        vesk::Warn.Println("ends with newline\n");
        vesk::Critical.Println("");
        vesk::Trace.Println("not shown before set-up");
    });
    // One newline at the end of a text is dropped before the line gets its own, so "ends with
    // newline\n" does not leave a blank line. An empty text still yields a full line that ends
    // after the position.
    EXPECT_EQ(out, "INFO:14:03:27 hello\n"
                   "ERROR:14:03:27 " + position(line) + "failed x 5\n"
                   "WARNING:14:03:27 " + position(line + 1) + "ends with newline\n"
                   "CRITICAL:14:03:27 " + position(line + 2) + "\n");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(LogTest, WritesDayFileUnderMonthFolder) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    const int line = __LINE__ + 1;
    std::string out = stdoutOf([] { vesk::Warn.Printf("disk %s at %d%%", "/data", 91); });
    vesk::Trace.Println("a multi-line\nmessage");
    const std::string expected = "WARNING:14:03:27 " + position(line) + "disk /data at 91%\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(today(), expected + "TRACE:14:03:27 a multi-line\n\tmessage\n");
}

TEST_F(LogTest, ControlCharactersOfValuesCannotForgeALine) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    const std::string forged = "bob\nERROR:14:03:27 forged\r\x1b[2J\x7f\t";
    const std::string escaped = "bob\\nERROR:14:03:27 forged\\r\\x1b[2J\\x7f\\t";
    const char* none = nullptr;
    // Values are escaped twice on their way: first by Printf, where a tab becomes \t too, then by
    // formatLine, which keeps tabs. The second pass changes nothing here, since the backslashes
    // and letters made by the first are printable. The null pointer shows as (null).
    vesk::Info.Printf("login '%s' from %s %s %d", forged, std::string_view(forged), none, 7);
    // Println has no values to escape, so only formatLine works on this text: the leading tab
    // stays, the \r is escaped, the inner newline is kept but followed by a tab, and the last
    // newline is dropped. The forged ERROR therefore never stands at the start of a line.
    vesk::Info.Println("\ttext\r\nERROR: forged\n");
    EXPECT_EQ(today(), "INFO:14:03:27 login '" + escaped + "' from " + escaped + " (null) 7\n" +
                           "INFO:14:03:27 \ttext\\r\n\tERROR: forged\n");
}

TEST_F(LogTest, CallerChosenPosition) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    const std::source_location where = std::source_location::current();
    vesk::Err.Output(where, "from the caller");
    EXPECT_EQ(today(), "ERROR:14:03:27 " + position(static_cast<int>(where.line())) + "from the caller\n");
}

TEST_F(LogTest, MismatchedFormatDoesNotThrow) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    // fmt::sprintf throws because the second %s has no value. Printf catches that and logs the
    // format itself with a note, which is why the raw "%s and %s" is found in the file.
    EXPECT_NO_THROW(vesk::Info.Printf("%s and %s", "one"));
    EXPECT_NE(today().find("%s and %s"), std::string::npos);
}

TEST_F(LogTest, SecondInitLogIsRefused) {
    vesk::InitLog(logs(), vesk::EnableInfoLog | vesk::EnableWarnLog, 0, false);
    vtest::TempDir other;
    try {
        vesk::InitLog(other.str(), vesk::EnableAllLogs, 0, false);
        FAIL() << "second InitLog accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't call InitLog multiple time");
    }
    // InitLog checks for an earlier set-up before it changes anything and applies the mask last.
    // The refused call therefore leaves Trace off although it asked for all levels, and creates
    // nothing in its own folder.
    vesk::Trace.Println("still off");
    vesk::Info.Println("first set-up");
    EXPECT_EQ(today(), "INFO:14:03:27 first set-up\n");
    EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST_F(LogTest, LevelMask) {
    struct Case {
        int mask;
        const char* expected;  // first letters of the levels that reach the file, in logging order
    };
    const Case cases[] = {{6, "IWEC"}, {0, "EC"}, {1, "TEC"}, {7, "TIWEC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        vesk::log::resetForTests();
        vtest::TempDir dir;
        vesk::InitLog(dir.str(), c.mask, 0, false);
        std::string out = stdoutOf([] {
            vesk::Trace.Println("t");
            vesk::Info.Println("i");
            vesk::Warn.Println("w");
            vesk::Err.Println("e");
            vesk::Critical.Println("c");
        });
        std::string file = vtest::readFile(dir / "202403" / "15.log");
        std::string levels, printed;
        // Takes the first letter of each line and jumps behind the next newline. It ends only
        // because every line ends with a newline: without one at the end, find would give npos,
        // npos + 1 is 0, and the loop would start over.
        for (size_t at = 0; at < file.size(); at = file.find('\n', at) + 1) levels += file[at];
        for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) printed += out[at];
        EXPECT_EQ(levels, c.expected);
        EXPECT_EQ(printed, c.expected);
    }
}

TEST_F(LogTest, RepeatedWarningKeptOutOfFileButPrinted) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    const int line = __LINE__ + 2;
    std::string out = stdoutOf([] {
        // A repeat is recognised by the text after the first ": " of the line, so level, time and
        // position do not count. The first call is written and remembered as "quota exceeded\n";
        // the second matches it, and so does the error on the third, though its level and source
        // line differ.
        vesk::Warn.Println("quota exceeded");
        vesk::Warn.Println("quota exceeded");
        vesk::Err.Println("quota exceeded");
    });
    EXPECT_EQ(today(), "WARNING:14:03:27 " + position(line) + "quota exceeded\n");
    EXPECT_EQ(out, "WARNING:14:03:27 " + position(line) + "quota exceeded\n"
                   "WARNING:14:03:27 " + position(line + 1) + "quota exceeded\n"
                   "ERROR:14:03:27 " + position(line + 2) + "quota exceeded\n");
    EXPECT_EQ(vesk::log::writeLine("WARNING:14:03:27 x.cpp:1: quota exceeded\n"), 0u);
}

TEST_F(LogTest, InfoLinesAreNeverLeftOut) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    // Only lines starting with WARNING, ERROR or CRITICAL are looked up in the memory. Info lines
    // are entered into it but always written, so all five land in the file.
    for (int i = 0; i < 5; ++i) vesk::Info.Println("tick");
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += "INFO:14:03:27 tick\n";
    EXPECT_EQ(today(), expected);
}

TEST_F(LogTest, InfoTextMakesLaterErrorARepeat) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    // The key starts after the first ": ", which here is the one behind "user", so this info line
    // is remembered as "disk full\n". That is also the key of both errors below, and even the
    // first of them counts as a repeat.
    vesk::Info.Println("user: disk full");
    vesk::Err.Println("disk full");
    vesk::Err.Println("disk full");
    EXPECT_EQ(today(), "INFO:14:03:27 user: disk full\n");
}

TEST_F(LogTest, RepeatIsWrittenAgainInANewMonth) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vesk::Warn.Println("again");
    vesk::Warn.Println("again");
    // The first line dated in another month empties the memory of texts before it is checked, so
    // "again" counts as new in April and is left out only from its second time on.
    clock_->set(vesk::localDateTime(2024, 4, 1, 0, 0, 5));
    vesk::Warn.Println("again");
    vesk::Warn.Println("again");
    const std::string march = today();
    EXPECT_EQ(std::count(march.begin(), march.end(), '\n'), 1);
    std::string april = vtest::readFile(dayFile("202404", "01"));
    EXPECT_EQ(std::count(april.begin(), april.end(), '\n'), 1);
    EXPECT_NE(april.find("WARNING:00:00:05 "), std::string::npos);
}

TEST_F(LogTest, MemoryHoldsAThousandTexts) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    auto write = [](const std::string& line) { return vesk::log::writeLine(line); };
    // Fills the memory exactly: text0 to text999 take all 1000 places. From here a line that finds
    // it full pushes out the oldest text without taking the free place, and the next line takes
    // it. The calls below depend on this alternation: first-extra pushes out text0, second-extra
    // is remembered, the second first-extra pushes out text1. Adding or reordering a write shifts
    // every later result.
    for (int i = 0; i < 1000; ++i) write("INFO:14:03:27 text" + std::to_string(i) + "\n");
    // The 1001st line pushes the oldest text out and is not remembered itself.
    EXPECT_GT(write("WARNING:14:03:27 a.cpp:1: first-extra\n"), 0u);
    EXPECT_GT(write("WARNING:14:03:27 a.cpp:1: second-extra\n"), 0u);
    EXPECT_GT(write("WARNING:14:03:27 a.cpp:2: first-extra\n"), 0u);   // was not remembered
    EXPECT_EQ(write("WARNING:14:03:27 a.cpp:2: second-extra\n"), 0u);  // was remembered
    EXPECT_GT(write("WARNING:14:03:27 a.cpp:2: text0\n"), 0u);         // pushed out
    EXPECT_EQ(write("WARNING:14:03:27 a.cpp:2: text999\n"), 0u);       // still remembered
}

TEST_F(LogTest, LineHandedOverBeforeMidnightGoesToTheNewMonth) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    clock_->set(vesk::localDateTime(2024, 3, 31, 23, 59, 59) + 900ms);
    // The time in the text is fixed here, at 23:59:59.9, while the day file is chosen from the
    // clock when the line reaches the writer, 200 ms later at 00:00:00.1. The line thus keeps its
    // March time but lands in the April file, and no file for 31 March is created, since files are
    // opened only for a line.
    const std::string line = vesk::Info.formatLine(std::source_location::current(), "late");
    clock_->advance(200ms);
    vesk::log::writeLine(line);
    EXPECT_EQ(vtest::readFile(dayFile("202404", "01")), "INFO:23:59:59 late\n");
    EXPECT_FALSE(fs::exists(dayFile("202403", "31")));
}

// The day file stays open between lines and a new day gets its own file,
// also within one month and across the end of the month and the year.
TEST_F(LogTest, DayFileRollsOverWhileHeldOpen) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    struct Case {
        int y, m, d;
        const char* month;
        const char* day;
    };
    const Case cases[] = {
        {2024, 3, 15, "202403", "15"}, {2024, 3, 16, "202403", "16"}, {2024, 3, 31, "202403", "31"},
        {2024, 4, 1, "202404", "01"},  {2024, 12, 31, "202412", "31"}, {2025, 1, 1, "202501", "01"},
    };
    stdoutOf([&] {
        for (const Case& c : cases) {
            // The writer compares the date as one number, 20240315 against 20240316 for the first
            // change, and opens a new file when it differs. The cases change the day, then the
            // month, then the year; two lines per day show that the second goes to the file
            // already held.
            clock_->set(vesk::localDateTime(c.y, c.m, c.d, 23, 59, 58));
            vesk::Info.Println("first");
            clock_->advance(1s);
            vesk::Info.Println("second");
        }
    });
    for (const Case& c : cases) {
        EXPECT_EQ(vtest::readFile(dayFile(c.month, c.day)), "INFO:23:59:58 first\nINFO:23:59:59 second\n")
            << c.month << c.day;
    }
}

// A day file that the truncation replaces, or that someone removes, while the
// writer holds it open: the next line goes to the file under the day's name,
// never to the replaced one.
TEST_F(LogTest, ReplacedOrRemovedDayFileIsOpenedAfresh) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    stdoutOf([&] {
        vesk::Info.Println("before");
        vesk::Err.Printf("kept %d", 1);
        // The clock stands still up to here, so the check for a vanished file, made at most once a
        // second, would not notice the replacement. The next line reaches the new file only
        // because truncateLog tells the writer to let go of the old one after the rename.
        vesk::log::truncateLog(dayFile("202403", "15"));
        vesk::Info.Println("after the cut");
    });
    const std::string errLine = today().substr(0, today().find('\n') + 1);
    EXPECT_EQ(errLine.rfind("ERROR:14:03:27 ", 0), 0u) << today();
    EXPECT_EQ(today(), errLine + "INFO:14:03:27 after the cut\n");

    // Removed by hand: noticed within a second.
    stdoutOf([&] {
        fs::remove(dayFile("202403", "15"));
        // A full second must pass: the writer skips its check while less than a second has gone by
        // since the last one. At exactly 1 s it looks, finds the held file without a name left and
        // opens a new one. After the folder is gone too, it creates the folder again first.
        clock_->advance(1s);
        vesk::Info.Println("after removal");
        fs::remove_all(dir_ / "202403");
        clock_->advance(1s);
        vesk::Info.Println("after the folder went");
    });
    EXPECT_EQ(today(), "INFO:14:03:29 after the folder went\n");

    // Deleted by the truncation in delete mode: at once.
    clock_->set(vesk::localDateTime(2024, 3, 20, 9, 0, 0));
    stdoutOf([&] {
        vesk::Info.Println("on the 20th");
        // A keepDays of -1 makes the pass reach the current day: it runs up to day 20 - (-1) = 21,
        // so 20.log, which the writer holds, is deleted. Days without a file are skipped.
        vesk::log::truncatePass(logs(), -1, true, vesk::localDateTime(2024, 3, 20, 9, 0, 0));
        vesk::Info.Println("after the deletion");
    });
    EXPECT_EQ(vtest::readFile(dayFile("202403", "20")), "INFO:09:00:00 after the deletion\n");
}

TEST_F(LogTest, UnopenableLogFolderDoesNotThrow) {
    // A plain file stands where a folder is needed, so neither the log folder nor the day file
    // below it can be created.
    vtest::writeFile(dir_ / "file", "not a folder");
    vesk::InitLog((dir_ / "file" / "logs").string(), vesk::EnableAllLogs, 0, false);
    testing::internal::CaptureStderr();
    std::string out = stdoutOf([] {
        EXPECT_NO_THROW(vesk::Err.Println("first"));
        EXPECT_NO_THROW(vesk::Info.Println("second"));
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("first\n"), std::string::npos);
    EXPECT_NE(out.find("INFO:14:03:27 second\n"), std::string::npos);
    // Both lines fail to open the day file, but the failure is reported once and again only after
    // a line has been written in between. Standard output still gets both lines.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("can't open the log file"), std::string::npos) << err;
}

TEST_F(LogTest, LinesOfManyTasksNeverInterleave) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    constexpr int tasks = 4, lines = 200;
    std::string out = stdoutOf([] {
        // The threads are joined when this vector is destroyed at the end of the lambda, so all
        // 800 lines are out before the capture is read. Whole lines are guaranteed by the writer,
        // which holds its lock over both the print and the file write.
        std::vector<std::jthread> threads;
        for (int t = 0; t < tasks; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < lines; ++i) vesk::Info.Printf("task %d line %d", t, i);
            });
    });
    for (const std::string& text : {today(), out}) {
        std::istringstream in(text);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            ++count;
            EXPECT_TRUE(line.starts_with("INFO:14:03:27 task ")) << line;
        }
        EXPECT_EQ(count, tasks * lines);
    }
}

// Lines logged within a batch: written when it ends, in one piece, to both
// the day file and standard output.
TEST_F(LogTest, ABatchWritesItsLinesWhenItEnds) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    // Unlike a gtest capture, which ends when it is read, the tap is read several times while
    // logging goes on, so the test can see that nothing has been printed before the flush.
    vtest::OutputTap tap;
    const int line = __LINE__ + 5;
    std::string expected;
    {
        vesk::LogBatch batch;
        vesk::Info.Println("first");
        vesk::Warn.Printf("second %d", 2);
        vesk::Trace.Println("third\nof two lines");
        EXPECT_EQ(today(), "");
        EXPECT_EQ(tap.text(), "");
        expected = "INFO:14:03:27 first\nWARNING:14:03:27 " + position(line) +
                   "second 2\nTRACE:14:03:27 third\n\tof two lines\n";
        batch.flush();
        EXPECT_EQ(today(), expected);
        EXPECT_EQ(tap.text(), expected);
        // A flush writes what is kept but does not end the batch, so this line is held again until
        // the closing brace.
        vesk::Info.Println("after the flush");
        EXPECT_EQ(today(), expected);
    }
    expected += "INFO:14:03:27 after the flush\n";
    EXPECT_EQ(today(), expected);
    EXPECT_EQ(tap.text(), expected);
    // Without a batch, a line is written at once again.
    vesk::Info.Println("unbatched");
    EXPECT_EQ(today(), expected + "INFO:14:03:27 unbatched\n");
}

// A batch whose request waits does not keep its lines from the log: they are
// written once held for the hold, and only once.
TEST_F(LogTest, ALineKeptLongerThanTheHoldIsWrittenWhileItsBatchIsOpen) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    // The age of a kept line is measured with the steady clock, not with `clock_`, so real time
    // has to pass here and the loops below sleep for real. The task reads the hold again after
    // each pause, so a pause begun under the hour-long hold does not delay the new value by more
    // than 50 ms.
    vesk::LogBatch::holdForTests(std::chrono::milliseconds(5));
    const std::string line = "INFO:14:03:27 waiting for the other one\n";
    {
        vesk::LogBatch batch;
        vesk::Info.Println("waiting for the other one");
        // Ends when the line is there; a minute is no guess, only a bound on a broken hold.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (today() != line && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(today(), line) << "written while the batch is open";
        vesk::Info.Println("after the wait");
    }
    EXPECT_EQ(today(), line + "INFO:14:03:27 after the wait\n");

    // With no line kept for a while the task sleeps; the next line kept wakes it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The task parks only after 50 passes in a row without a kept line, about a quarter of a
    // second at this hold. Parking before the next batch opens makes sure that its first line is
    // what wakes the task, not a pass that was due anyway.
    while (!vesk::LogBatch::parkedForTests() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(vesk::LogBatch::parkedForTests());
    const std::string before = today();
    {
        vesk::LogBatch batch;
        vesk::Info.Println("after the task slept");
        while (today() == before && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(today(), before + "INFO:14:03:27 after the task slept\n") << "written while the batch is open";
    }
}

// What a run of lines leaves in the day files and on standard output, each
// `batched` line kept by one batch that ends at the next unbatched line.
struct Logged {
    std::string march15, march31, april1, out;
};

class BatchOrNotTest : public LogTest {
protected:
    struct Step {
        vesk::Logger* logger;
        const char* text;
        bool batched;
        // The defaults are the fixture's start time, so steps that name no time all happen at
        // 14:03:27 on 15 March. The order to fill in is hour, minute, second, day, month: 23, 59,
        // 58, 31, 3 is 23:59:58 on 31 March.
        int hour = 14, minute = 3, second = 27, day = 15, month = 3;
    };

    Logged run(const std::vector<Step>& steps, bool batches) {
        // One test calls this several times and InitLog accepts one call per set-up, so each run
        // starts from a reset writer with an empty memory of texts and a folder of its own.
        vesk::log::resetForTests();
        vtest::TempDir dir;
        vesk::InitLog(dir.str(), vesk::EnableAllLogs, 0, false);
        Logged got;
        {
            vtest::OutputTap tap;
            std::optional<vesk::LogBatch> batch;
            for (const Step& s : steps) {
                // The batch must end before the clock moves and before the unbatched line goes
                // out, otherwise its lines would be written after a later one. Without `batches`
                // the optional stays empty and this does nothing.
                if (!s.batched) batch.reset();
                if (s.batched && batches && !batch) batch.emplace();
                clock_->set(vesk::localDateTime(2024, s.month, s.day, s.hour, s.minute, s.second));
                s.logger->Output(where_, s.text);
            }
            batch.reset();
            got.out = tap.text();
        }
        got.march15 = vtest::readFile(dir / "202403" / "15.log");
        got.march31 = vtest::readFile(dir / "202403" / "31.log");
        got.april1 = vtest::readFile(dir / "202404" / "01.log");
        return got;
    }

    void expectSame(const std::vector<Step>& steps) {
        const Logged one = run(steps, false), together = run(steps, true);
        EXPECT_EQ(together.march15, one.march15);
        EXPECT_EQ(together.march31, one.march31);
        EXPECT_EQ(together.april1, one.april1);
        EXPECT_EQ(together.out, one.out);
        // Guards against two runs that agree only because neither logged anything.
        EXPECT_NE(one.out, "");
    }

    // Every step logs from this one position, so the lines of both runs can be compared byte by
    // byte, and expected texts take the line number from here.
    const std::source_location where_ = std::source_location::current();
};

// Repeated warnings and errors are left out of the file (not of standard
// output) as without batches: inside one batch, across batches and between
// batched and unbatched lines.
TEST_F(BatchOrNotTest, RepeatsAreLeftOutAsWithoutBatches) {
    using vesk::Err, vesk::Info, vesk::Warn;
    // Written to the file are the first "quota exceeded", the first "disk full", the info lines
    // including both ticks, and the first two-line text. "link lost" never gets there as a
    // warning, because the info line before it has already left that text in the memory.
    expectSame({
        {&Warn, "quota exceeded", false},
        {&Warn, "quota exceeded", true},
        {&Err, "disk full", true},
        {&Err, "disk full", true},
        {&Info, "user: disk full", true},
        {&Err, "disk full", false},
        {&Info, "user: link lost", false},
        {&Warn, "link lost", true},
        {&Warn, "link lost", true},
        {&Info, "tick", true},
        {&Info, "tick", true},
        {&Err, "quota exceeded", false},
        {&Warn, "a text\nof two lines", true},
        {&Warn, "a text\nof two lines", true},
    });
}

// A batch that runs over midnight puts each line in its own day's file, and
// the repeats of a new month are written again, as without batches.
TEST_F(BatchOrNotTest, LinesOfADayChangeGoToTheirOwnDay) {
    using vesk::Info, vesk::Warn;
    const std::vector<Step> steps = {
        {&Warn, "again", false, 23, 59, 58, 31, 3},
        {&Info, "late", true, 23, 59, 59, 31, 3},
        {&Warn, "again", true, 23, 59, 59, 31, 3},
        {&Info, "early", true, 0, 0, 0, 1, 4},
        {&Warn, "again", true, 0, 0, 1, 1, 4},
        {&Warn, "again", true, 0, 0, 1, 1, 4},
        {&Info, "later", false, 0, 0, 2, 1, 4},
    };
    // The batch holds lines of both days. On reaching "early", the writer first puts the gathered
    // "late" into the March file, then opens the April one. Each line is dated by when it was
    // logged, not by when the batch ends, and "again" is dropped in March but written once in
    // April.
    expectSame(steps);
    const Logged together = run(steps, true);
    EXPECT_EQ(together.march31,
              "WARNING:23:59:58 " + position(static_cast<int>(where_.line())) + "again\nINFO:23:59:59 late\n");
    EXPECT_EQ(together.april1.rfind("INFO:00:00:00 early\nWARNING:00:00:01 ", 0), 0u) << together.april1;
    EXPECT_NE(together.april1.find("INFO:00:00:02 later\n"), std::string::npos) << together.april1;
}

TEST_F(LogTest, ALineOfAnotherThreadIsWrittenAtOnce) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vtest::OutputTap tap;
    {
        vesk::LogBatch batch;
        vesk::Info.Println("mine");
        // Batches count per thread: the new thread has none open, so its line goes straight to the
        // writer. The join fixes the order, with "theirs" in the log before the batch lets "mine"
        // go.
        std::thread([] { vesk::Info.Println("theirs"); }).join();
        EXPECT_EQ(today(), "INFO:14:03:27 theirs\n");
        EXPECT_EQ(tap.text(), "INFO:14:03:27 theirs\n");
    }
    EXPECT_EQ(today(), "INFO:14:03:27 theirs\nINFO:14:03:27 mine\n");
    EXPECT_EQ(tap.text(), "INFO:14:03:27 theirs\nINFO:14:03:27 mine\n");
}

TEST_F(LogTest, ACriticalLineDoesNotWait) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vtest::OutputTap tap;
    const int line = __LINE__ + 5;
    const std::string before = "INFO:14:03:27 kept\nERROR:14:03:27 " + position(line) + "failed\n";
    {
        vesk::LogBatch batch;
        vesk::Info.Println("kept");
        vesk::Err.Println("failed");
        EXPECT_EQ(today(), "");
        // Only the critical line triggers the write, but the lines kept before it go out with it,
        // so the order is preserved. The batch stays open, and "after" waits again.
        vesk::Critical.Println("stopped");
        const std::string critical = "CRITICAL:14:03:27 " + position(line + 2) + "stopped\n";
        EXPECT_EQ(today(), before + critical);
        EXPECT_EQ(tap.text(), before + critical);
        vesk::Info.Println("after");
        EXPECT_EQ(today(), before + critical);
    }
    EXPECT_NE(today().find("INFO:14:03:27 after\n"), std::string::npos);
}

// A request that throws loses none of its lines: a line logged while the
// exception passes is written at once with those before it, and the batch
// writes the rest as it goes.
TEST_F(LogTest, AnExceptionThroughABatchWritesItsLines) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vtest::OutputTap tap;
    std::string seenWhileUnwinding;
    struct LogsWhenLeft {
        std::function<void()> log;
        ~LogsWhenLeft() { log(); }
    };
    try {
        vesk::LogBatch batch;
        vesk::Info.Println("before the throw");
        // Declared after `batch`, so it is destroyed first: its line is logged while the exception
        // is passing and the batch is still open. Such a line is written at once, together with
        // the one kept before it.
        LogsWhenLeft left{[&] {
            vesk::Info.Println("unwinding");
            seenWhileUnwinding = today();
        }};
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(seenWhileUnwinding, "INFO:14:03:27 before the throw\nINFO:14:03:27 unwinding\n");
    try {
        vesk::LogBatch batch;
        vesk::Info.Println("kept until the batch went");
        throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
        // Nothing was logged during this unwinding, so the line was written by the batch's own
        // destructor, which has run by the time the handler starts.
        EXPECT_NE(today().find("INFO:14:03:27 kept until the batch went\n"), std::string::npos) << today();
    }
    EXPECT_NE(tap.text().find("kept until the batch went"), std::string::npos);
}

TEST_F(LogTest, AnInnerBatchJoinsTheOuter) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vtest::OutputTap tap;
    {
        vesk::LogBatch outer;
        vesk::Info.Println("one");
        {
            vesk::LogBatch inner;
            vesk::Info.Println("two");
        }
        // Ending the inner batch only lowers the thread's count from 2 to 1; the kept lines are
        // written when the count reaches 0.
        EXPECT_EQ(today(), "");
        vesk::Info.Println("three");
    }
    EXPECT_EQ(today(), "INFO:14:03:27 one\nINFO:14:03:27 two\nINFO:14:03:27 three\n");
    EXPECT_EQ(tap.text(), today());
}

// A batch that grows past its bound writes what it holds and starts over.
TEST_F(LogTest, ABatchPastItsBoundIsWritten) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vtest::OutputTap tap;
    const std::string text(1000, 'x');
    // Measured through formatLine because the bound counts whole lines: 14 bytes of level and
    // time, 1000 of text and the newline make 1015.
    const size_t lineSize = vesk::Info.formatLine(std::source_location::current(), text).size();
    // A batch is written once its size is greater than the limit, not equal to it. The division
    // rounds down, so `fits - 1` lines never exceed the limit and one more always does, even when
    // the limit is a multiple of the line size.
    const size_t fits = vesk::LogBatch::limit / lineSize + 1;  // the line that goes past the bound
    {
        vesk::LogBatch batch;
        for (size_t i = 0; i < fits - 1; ++i) vesk::Info.Println(text);
        EXPECT_EQ(today(), "");
        vesk::Info.Println(text);
        EXPECT_EQ(today().size(), fits * lineSize);
        vesk::Info.Println(text);
        EXPECT_EQ(today().size(), fits * lineSize);
    }
    EXPECT_EQ(today().size(), (fits + 1) * lineSize);
    EXPECT_EQ(tap.text(), today());
}

// Write system calls this thread has made so far.
long writeCalls() {
    // Linux lists these counters as pairs of name and number, for the calling thread only, so
    // writes made by other threads do not disturb the difference. Gives -1 where the file or the
    // entry is not there.
    std::ifstream io("/proc/thread-self/io");
    for (std::string name; io >> name;) {
        long count = 0;
        io >> count;
        if (name == "syscw:") return count;
    }
    return -1;
}

// The point of a batch: ten lines cost one write to standard output and one
// to the day file, not two writes each.
TEST_F(LogTest, ABatchWritesOnceToEachPlace) {
    if (writeCalls() < 0) GTEST_SKIP() << "no write count for threads on this system";
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    vtest::OutputTap tap;
    vesk::Info.Println("the day file opened");
    long before = writeCalls();
    for (int i = 0; i < 10; ++i) vesk::Info.Printf("one by one %d", i);
    // Each unbatched line costs one write to standard output and one to the day file, so ten lines
    // make 20. The 21 lines expected at the end are the opening one and two times ten.
    EXPECT_EQ(writeCalls() - before, 20);
    before = writeCalls();
    {
        vesk::LogBatch batch;
        for (int i = 0; i < 10; ++i) vesk::Info.Printf("together %d", i);
    }
    EXPECT_EQ(writeCalls() - before, 2);
    const std::string file = today();
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 21);
}

// Day files of March 2024 (01..15) and one of February, each with lines of
// every level and a continuation line.
class TruncateTest : public LogTest {
protected:
    // The last line has no newline on purpose: the cut must keep it as it is and add none. The
    // continuation line goes although it follows an error, because each line is judged by its own
    // first letters.
    static constexpr const char* content =
        "INFO:10:00:00 started\n"
        "WARNING:10:00:01 a.cpp:3: low space\n"
        "ERROR:10:00:02 a.cpp:4: broken\n"
        "  continuation\n"
        "TRACE:10:00:03 detail\n"
        "CRITICAL:10:00:04 a.cpp:5: stopped";
    static constexpr const char* kept =
        "WARNING:10:00:01 a.cpp:3: low space\n"
        "ERROR:10:00:02 a.cpp:4: broken\n"
        "CRITICAL:10:00:04 a.cpp:5: stopped";

    void SetUp() override {
        // Overriding SetUp replaces the fixture's, so the reset of the writer and the long hold
        // have to be asked for here.
        LogTest::SetUp();
        fs::create_directories(dir_ / "202403");
        fs::create_directories(dir_ / "202402");
        for (int d = 1; d <= 15; ++d) vtest::writeFile(dayFile("202403", dd(d)), content);
        vtest::writeFile(dayFile("202402", "01"), content);
    }

    static std::string dd(int d) { return (d < 10 ? "0" : "") + std::to_string(d); }
};

TEST_F(TruncateTest, CutsOldDayFilesOfTheCurrentMonth) {
    // Stands for a copy left behind by an interrupted cut. truncateLog empties it when opening it,
    // so "stale line" must not turn up in the result, and the rename makes the name disappear.
    vtest::writeFile(dayFile("202403", "02") + ".tmp", "stale line\n");
    // With 7 days to keep on the 15th, the pass covers days 1 to 15 - 7 = 8. It looks only into
    // the folder of the current month, so the February file stays whole however old it is.
    vesk::log::truncatePass(logs(), 7, false, vesk::localDateTime(2024, 3, 15, 10));
    for (int d = 1; d <= 15; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(vtest::readFile(dayFile("202403", dd(d))), d <= 8 ? kept : content);
        EXPECT_FALSE(fs::exists(dayFile("202403", dd(d)) + ".tmp"));
    }
    EXPECT_EQ(vtest::readFile(dayFile("202402", "01")), content);
}

TEST_F(TruncateTest, EarlyInTheMonthNothingIsCut) {
    // On the 5th the last day to cut would be 5 - 7 = -2, so the loop over the days never starts.
    vesk::log::truncatePass(logs(), 7, false, vesk::localDateTime(2024, 3, 5, 10));
    for (int d = 1; d <= 15; ++d) EXPECT_EQ(vtest::readFile(dayFile("202403", dd(d))), content);
}

TEST_F(TruncateTest, DeleteModeDeletes) {
    vesk::log::truncatePass(logs(), 7, true, vesk::localDateTime(2024, 3, 15, 10));
    for (int d = 1; d <= 15; ++d) EXPECT_EQ(fs::exists(dayFile("202403", dd(d))), d > 8) << d;
    EXPECT_TRUE(fs::exists(dayFile("202402", "01")));
}

TEST_F(TruncateTest, TaskPassesEveryOtherWakeUp) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 7, false);
    // The clock may be advanced only once the task is asleep on it; moved earlier, the sleep would
    // begin at the later time and not end. Later waits have a second use: the next sleep call
    // shows that the pass before it is finished, so the files can be read.
    ASSERT_TRUE(clock_->waitForSleepCalls(1));
    // First wake-up, 12 hours after set-up: a pass (the last one counts as a day ago).
    clock_->advance(12h);
    ASSERT_TRUE(clock_->waitForSleepCalls(2));
    EXPECT_EQ(vtest::readFile(dayFile("202403", "09")), kept);  // now the 16th, 02:03
    EXPECT_EQ(vtest::readFile(dayFile("202403", "10")), content);
    // The next wake-up is only 12 hours after that pass: nothing.
    vtest::writeFile(dayFile("202403", "01"), content);
    // The extra second matters for the next wake-up: a pass runs only when more than 24 hours have
    // gone by since the last one. Two steps of exactly 12 hours would give just 24 and be skipped;
    // this way it is 24 hours and 1 second.
    clock_->advance(12h + 1s);
    ASSERT_TRUE(clock_->waitForSleepCalls(3));
    EXPECT_EQ(vtest::readFile(dayFile("202403", "01")), content);
    // More than 24 hours after the pass: the next one.
    clock_->advance(12h);
    ASSERT_TRUE(clock_->waitForSleepCalls(4));
    EXPECT_EQ(vtest::readFile(dayFile("202403", "01")), kept);
    EXPECT_EQ(vtest::readFile(dayFile("202403", "10")), kept);  // the 17th: up to the 10th
    EXPECT_EQ(vtest::readFile(dayFile("202403", "11")), content);
}

TEST_F(TruncateTest, NoTaskWithoutKeepDays) {
    vesk::InitLog(logs(), vesk::EnableAllLogs, 0, false);
    // A pause in real time, so that a task, had one been started, could reach its first sleep on
    // the clock, which is the first thing it does.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock_->sleepCalls(), 0);
}

}  // namespace
