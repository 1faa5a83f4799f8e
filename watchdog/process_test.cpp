/*
 * Tests the parsing, lookup, killing and launching of programs, partly on fixed text and partly
 * with real child processes. Programs made with FakeBin give chosen output and exit statuses, and
 * links to /bin/sleep under unusual names give processes that can be killed by name. The launch
 * check runs on a test clock: a helper thread sits in the check while the test waits for it to
 * sleep, then moves the time forward. Cleanup by the kernel happens in real time, so reaped and
 * gone poll the steady clock instead.
 */
#include "watchdog/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakebin.h"
#include "vesk/base/clock.h"
#include "vesk/process/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vorn::watchdog::CheckAppLaunchable;
using vorn::watchdog::Exec;
using vorn::watchdog::Kill;
using vorn::watchdog::ParseRunnings;
using vorn::watchdog::Runnings;
using vorn::watchdog::SplitCommandLine;

// Whether process `pid` is gone for good: ended and reaped (a zombie still
// has its /proc entry).
bool reaped(int pid, milliseconds limit = milliseconds(10000)) {
    // Real time, because some callers have the test clock installed, and that one moves only when
    // advanced.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fs::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Whether no process of that name runs any more (polling briefly: a kill
// signal lands asynchronously).
bool gone(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    // The error is left aside on purpose: when grep selects nothing, Runnings returns an error
    // with an empty list, and that also means gone.
    while (!Runnings(name).value.empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A program name that nothing else on the machine runs: a link to `target`
// inside a fresh folder, named after the folder.
struct UniqueProgram {
    // Must stay declared before `name`, whose initializer reads the folder's path.
    vtest::TempDir dir;
    std::string name;
    explicit UniqueProgram(const fs::path& target)
        : name("wdp-" + dir.path().filename().string().substr(10)) {
        fs::create_symlink(target, dir / name);
    }
    // Ends what a test left running, also after a failed ASSERT. The destructor body runs before
    // the members are destroyed, so the folder still exists at this point.
    ~UniqueProgram() { Kill(name); }
    std::string path() const { return (dir / name).string(); }
};

TEST(SplitCommandLine, SplitsAtEverySingleBlank) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // Only the blank separates: a tab stays inside its word, quotes are ordinary characters, and a
    // blank at the end adds an empty last argument.
    const Case cases[] = {
        {"/opt/srv/vornserver -config /opt/srv", {"/opt/srv/vornserver", "-config", "/opt/srv"}},
        {"prog", {"prog"}},
        {"prog  arg", {"prog", "", "arg"}},
        {"prog arg ", {"prog", "arg", ""}},
        {"prog \"a b\"", {"prog", "\"a", "b\""}},
        {"prog\targ", {"prog\targ"}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(ParseRunnings, PicksLinesWhoseProgramIsTheTarget) {
    const std::string header = "UID          PID    PPID  C STIME TTY          TIME CMD\n";
    struct Case {
        const char* name;
        std::string ps;
        std::vector<pid_t> pids;
    };
    // The target is "vornserver" throughout. "/vornserver/other" has the base name "other", and
    // the line with seven fields lacks the time column, so it has no field 7 to compare.
    const Case cases[] = {
        {"full path", header + "root      1201       1  0 09:14 ?        00:00:03 /opt/srv/vornserver -config /opt/srv\n",
         {1201}},
        {"bare name", "root 77 1 0 09:14 ? 00:00:00 vornserver\n", {77}},
        {"order of lines kept",
         "root 300 1 0 09:14 ? 00:00:00 vornserver\nroot 12 1 0 09:14 pts/1 00:00:00 /a/vornserver x\n",
         {300, 12}},
        {"grep's own line", "root 88 70 0 09:14 pts/0 00:00:00 grep vornserver\n", {}},
        {"shell script of another name", "root 89 1 0 09:14 ? 00:00:00 /bin/sh /opt/srv/vornserver.sh\n", {}},
        {"name is only a prefix", "root 90 1 0 09:14 ? 00:00:00 /opt/srv/vornserver2\n", {}},
        {"name in a folder, not the program", "root 91 1 0 09:14 ? 00:00:00 /vornserver/other\n", {}},
        {"seven fields", "root 92 1 0 09:14 ? /opt/srv/vornserver\n", {}},
        {"id not a number", "root x92 1 0 09:14 ? 00:00:00 vornserver\n", {}},
        {"id zero or negative", "root 0 1 0 09:14 ? 00:00:00 vornserver\nroot -1 1 0 09:14 ? 00:00:00 vornserver\n",
         {}},
        {"runs of white space and tabs", "  root \t 93  1 0 09:14  ?  00:00:00   vornserver  -x\r\n", {93}},
        {"no trailing newline", "root 94 1 0 09:14 ? 00:00:00 vornserver", {94}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseRunnings(c.ps, "vornserver"), c.pids) << c.name;
}

TEST(Runnings, ListsWhatPsAndGrepSelect) {
    vtest::FakeBin bin;
    bin.program("ps",
                "UID          PID    PPID  C STIME TTY          TIME CMD\n"
                "root         1       0  0 09:00 ?        00:00:01 /sbin/init\n"
                "root      1201       1  0 09:14 ?        00:00:03 /opt/srv/vornserver -config /opt/srv\n"
                "root      1302    1290  0 09:15 pts/0    00:00:00 grep vornserver\n"
                "root      1303       1  0 09:15 ?        00:00:00 /bin/sh /opt/srv/vornserver.sh\n"
                "root      1304       1  0 09:15 ? /opt/srv/vornserver\n"
                "root      1400       1  0 09:16 ?        00:00:00 vornserver -x\n");
    auto found = Runnings("vornserver");
    ASSERT_FALSE(found.err) << found.err.text();
    // Grep drops the init line. Of the rest, 1302 runs grep, 1303 runs /bin/sh and 1304 has just
    // seven fields, which leaves 1201 and 1400.
    EXPECT_EQ(found.value, (std::vector<pid_t>{1201, 1400}));
    auto calls = bin.calls("ps");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"-ef"});
}

TEST(Runnings, GrepSelectingNothingIsAnError) {
    vtest::FakeBin bin;
    bin.program("ps", "root 1 0 0 09:00 ? 00:00:01 /sbin/init\n");
    auto found = Runnings("vornserver");
    ASSERT_TRUE(found.err);
    // The status is grep's: it exits with 1 when no line matches. Kill passes the same error on
    // without signalling anything.
    EXPECT_EQ(found.err.text(), "exit status 1");
    EXPECT_TRUE(found.value.empty());
    EXPECT_EQ(Kill("vornserver").text(), "exit status 1");
}

TEST(Kill, KillsEveryProcessOfTheName) {
    // The unique name matters here: Kill signals by name alone and would also hit a sleep started
    // by someone else.
    UniqueProgram sleeper("/bin/sleep");
    std::vector<vesk::process::Child> children;
    for (int i = 0; i < 2; ++i) {
        auto c = vesk::process::Child::start({sleeper.path(), {"60"}});
        ASSERT_FALSE(c.err) << c.err.text();
        children.push_back(std::move(c.value));
    }
    auto found = Runnings(sleeper.name);
    ASSERT_FALSE(found.err) << found.err.text();
    EXPECT_EQ(found.value, (std::vector<pid_t>{children[0].pid(), children[1].pid()}));

    ASSERT_FALSE(Kill(sleeper.name));
    // Waiting confirms that each child died from the signal, and it keeps the lookup below from
    // seeing a process that is still ending.
    for (auto& c : children) EXPECT_EQ(c.wait().signal, SIGKILL);
    // Whether grep sees its own line decides between an error and an empty list.
    EXPECT_TRUE(Runnings(sleeper.name).value.empty());
}

// Puts a test clock in place for the length of each test. The check's time then passes only when
// the test advances it, so a wait of 2000 ms can be stepped to its exact end.
class CheckAppLaunchableTest : public ::testing::Test {
protected:
    std::shared_ptr<vesk::TestClock> clock_ = std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 5, 1));
    vesk::ScopedClock use_{clock_};
};

TEST_F(CheckAppLaunchableTest, ProgramEndingWithAnErrorFailsAtOnce) {
    vtest::FakeBin bin;
    // The last argument is the exit status, which comes back in the text "exit status 3".
    bin.program("wdfails", "", 3);
    struct Case {
        std::string statement;
        std::string text;  // "" when only failure is checked
    };
    // The empty statement becomes a command with an empty program name, which cannot start. For
    // the two that cannot start, only the presence of an error is tested.
    const Case cases[] = {
        {"wdfails a", "exit status 3"},
        {"/no/such/program x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // No other thread advances the clock, so a check that missed the failure would hang here
        // instead of passing late.
        vesk::Error err = CheckAppLaunchable("wdfails", c.statement, milliseconds(2000), false);
        ASSERT_TRUE(err) << c.statement;
        if (!c.text.empty()) {
            EXPECT_EQ(err.text(), c.text);
        }
    }
    // Nobody had to move the clock: the failures woke the check.
    EXPECT_EQ(clock_->sleepers(), 0);
}

TEST_F(CheckAppLaunchableTest, ProgramExitingWithZeroPassesWhenTheTimeIsUp) {
    vtest::FakeBin bin;
    bin.program("wdquick", "", 0);
    // Starts as an error, so the final expectation holds only if the check really stored a
    // success.
    vesk::Error result = vesk::fail("not done");
    // Needs its own thread, because the check blocks until this test advances the clock.
    std::thread check([&] { result = CheckAppLaunchable("wdquick", "wdquick  two", milliseconds(2000), false); });
    ASSERT_TRUE(bin.waitForCalls("wdquick", 1));
    // The two blanks in the statement give the empty first argument.
    EXPECT_EQ(bin.calls("wdquick")[0].args, (std::vector<std::string>{"", "two"}));
    // The program is over and reaped while the check still waits.
    EXPECT_TRUE(reaped(bin.calls("wdquick")[0].pid));
    // The check must be asleep before the clock moves. Advanced earlier, the time would be spent
    // before the sleep began, and join would wait for ever.
    ASSERT_TRUE(clock_->waitForSleepers(1));
    clock_->advance(milliseconds(2000));
    check.join();
    EXPECT_FALSE(result) << result.text();
}

TEST_F(CheckAppLaunchableTest, RunningProgramPassesAndIsKilledOnlyWhenAsked) {
    for (bool kill : {false, true}) {
        UniqueProgram sleeper("/bin/sleep");
        vesk::Error result = vesk::fail("not done");
        // Read before the thread starts, since the count carries over from the first round; one
        // more than this means that this round's check has gone to sleep.
        long calls = clock_->sleepCalls();
        std::thread check([&] { result = CheckAppLaunchable(sleeper.name, sleeper.path() + " 60", milliseconds(2000), kill); });
        ASSERT_TRUE(clock_->waitForSleepCalls(calls + 1));
        // One millisecond short of the limit the check must still be asleep; the next step brings
        // the total to 2000 and wakes it.
        clock_->advance(milliseconds(1999));
        EXPECT_EQ(clock_->sleepers(), 1);
        clock_->advance(milliseconds(1));
        check.join();
        EXPECT_FALSE(result) << result.text();
        auto running = Runnings(sleeper.name);
        if (kill) {
            // The check sends the signal without waiting for its effect, so one immediate lookup
            // could still find the process.
            EXPECT_TRUE(gone(sleeper.name));
        } else {
            ASSERT_FALSE(running.err) << running.err.text();
            ASSERT_EQ(running.value.size(), 1u);
            // Killed now, the child is still reaped by the check's waiter.
            ASSERT_FALSE(Kill(sleeper.name));
            // The check has long returned by now, so this shows that its detached waiter goes on
            // collecting the child.
            EXPECT_TRUE(reaped(running.value[0]));
        }
    }
}

TEST(Exec, StartsWithoutWaitingAndReapsTheProgram) {
    vtest::FakeBin bin;
    // Exits with 5 to show that Exec passes over a non-zero status too.
    bin.program("wdstarted", "", 5);
    Exec("wdstarted  -x");
    ASSERT_TRUE(bin.waitForCalls("wdstarted", 1));
    auto call = bin.calls("wdstarted")[0];
    EXPECT_EQ(call.args, (std::vector<std::string>{"", "-x"}));
    // Nothing in this test waits for the child, so its /proc entry can vanish only if it is
    // collected after Exec has let go of it.
    EXPECT_TRUE(reaped(call.pid));
    // A program that cannot start is not reported.
    Exec("/no/such/program");
}

}  // namespace
