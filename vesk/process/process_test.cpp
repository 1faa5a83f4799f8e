/*
 * Runs the process launcher against real programs: one-shot runs that collect output, children
 * that are signalled, waited for or dropped, and runs bounded by a time limit. Fake programs
 * record their calls and run small shell hooks, and what the API does not show is read from /proc.
 * A test that signals a child first waits until the fake has recorded its call, so the signal
 * meets a program that is already running. The time limit is tested on a replaced clock, so two
 * minutes pass without real waiting.
 */
#include "vesk/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "testing/fakebin.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"

namespace {

using vesk::process::Child;
using vesk::process::Command;
using vesk::process::Stdio;

// Whether the process has gone for good (no entry, or only a zombie that its
// new parent has yet to collect). Polls a few milliseconds at a time.
bool gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // steady_clock keeps the limit unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidText, name, state;
        // A failed open or read means that the /proc entry is gone. The line begins with pid, name
        // in brackets and state, as in `4711 (sleep) S`, and `>>` splits at blanks, so the state
        // is the third word only while the program name has no space. The look comes before the
        // deadline check, so even a zero limit gets one look.
        if (!(stat >> pidText >> name >> state) || state == "Z") return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Whether `pid` is a zombie child of ours that nobody collected.
bool zombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    // Unlike gone(), a missing entry gives false here, which tells a dead child still to be
    // collected from one already collected.
    return (stat >> pidText >> name >> state) && state == "Z";
}

TEST(Run, PassesArgumentsLiterallyWithoutAShell) {
    vtest::FakeBin fakes;
    fakes.program("tool", "answer\n");
    // A shell would alter each of these: split at the blank, lose the empty one, expand $HOME,
    // strip the quotes, and end the command at `;` or the line break.
    const std::vector<std::string> args = {"a b", "", "$HOME", "'q' \"r\"", "x;rm -rf /", "line\nbreak"};
    auto r = vesk::process::run(Command{"tool", args});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.out, "answer\n");
    auto calls = fakes.calls("tool");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, args);
    EXPECT_EQ(calls[0].input, "");
}

TEST(Run, FeedsInputAndReadsLargeOutputWithoutDeadlock) {
    std::string big;
    // About 2.3 MB, far more than a pipe holds. cat writes while it still reads, so sending all
    // the input before reading any output would leave both sides blocked on full pipes.
    for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
    vesk::process::RunOptions options;
    options.input = big;
    auto r = vesk::process::run(Command{"cat", {}}, options);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.out, big);
}

TEST(Run, ReportsExitStatusAndKeepsOutput) {
    vtest::FakeBin fakes;
    fakes.program("tool", "partial\n", 3);
    fakes.hook("tool", "echo oops >&2");
    vesk::process::RunOptions options;
    options.captureStderr = true;
    auto r = vesk::process::run(Command{"tool", {}}, options);
    // A nonzero exit turns the result into an error, yet the value stays filled in: output, error
    // text and code can all still be read.
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "exit status 3");
    EXPECT_EQ(r.value.out, "partial\n");
    EXPECT_EQ(r.value.err, "oops\n");
    EXPECT_EQ(r.value.status.code, 3);
}

TEST(Run, AProgramThatCannotStartIsAnError) {
    vtest::FakeBin fakes;
    auto r = vesk::process::run(Command{"no-such-program-here", {}});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.text(), "exec: \"no-such-program-here\": No such file or directory");

    // This file exists but may not be executed, so the failure is a refused permission and not the
    // missing file of the case above.
    vtest::writeFile(fakes.dir() / "not-executable", "#!/bin/sh\n");
    r = vesk::process::run(Command{(fakes.dir() / "not-executable").string(), {}});
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.text().find("Permission denied"), std::string::npos) << r.err.text();
}

TEST(Run, StartsInTheGivenFolder) {
    vtest::TempDir dir;
    auto r = vesk::process::run(Command{"pwd", {}, dir.str()});
    ASSERT_TRUE(r.ok()) << r.err.text();
    // The temporary path may itself lead through a link, so it is resolved before it is compared
    // with what pwd prints.
    EXPECT_EQ(r.value.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

// A folder held by its descriptor is the one the program works in, even
// after its path has been taken by a link to another folder.
TEST(Run, StartsInTheFolderHeld) {
    vtest::TempDir dir;
    std::filesystem::create_directories(dir.path() / "held");
    std::filesystem::create_directories(dir.path() / "other");
    vtest::writeFile(dir.path() / "held" / "mine", "");
    vtest::writeFile(dir.path() / "other" / "theirs", "");
    // The descriptor refers to the folder itself and not to its name, so it still leads there
    // after the rename below.
    vesk::UniqueFd held(::open((dir.path() / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    std::filesystem::rename(dir.path() / "held", dir.path() / "moved");
    std::filesystem::create_directory_symlink("other", dir.path() / "held");

    Command ls{"ls", {"."}, (dir.path() / "held").string()};
    // Path and descriptor now disagree: the path leads to `other`, the descriptor to the renamed
    // folder. The descriptor must win, so ls prints `mine` and not `theirs`.
    ls.dirFd = held.get();
    auto r = vesk::process::run(ls);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.out, "mine\n");
}

TEST(Run, AProgramThatStopsReadingEarlyDoesNotHurtUs) {
    vesk::process::RunOptions options;
    // 4 MiB cannot fit in the pipe, so head exits after 3 bytes with input still unsent. The
    // broken pipe must neither end the test process by SIGPIPE nor turn the run into an error.
    options.input = std::string(4 << 20, 'x');
    auto r = vesk::process::run(Command{"head", {"-c", "3"}}, options);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.out, "xxx");
}

TEST(Child, KillEndsTheProgramAndWaitReportsTheSignal) {
    vtest::FakeBin fakes;
    // With exec, sleep takes over the shell's process, so the signal hits the sleeping program
    // itself and no shell stands in between.
    fakes.hook("sleeper", "exec sleep 30");
    auto started = Child::start(Command{"sleeper", {}});
    ASSERT_TRUE(started.ok()) << started.err.text();
    Child& child = started.value;
    ASSERT_TRUE(fakes.waitForCalls("sleeper", 1));
    // tryWait does not block: no value means that the program is still running.
    EXPECT_FALSE(child.tryWait().has_value());
    EXPECT_TRUE(child.signal(SIGKILL));
    vesk::process::ExitStatus status = child.wait();
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(status.success());
    EXPECT_EQ(status.text(), "signal: killed");
    // Reaped: a second signal must not reach whatever reuses the number.
    EXPECT_FALSE(child.signal(SIGKILL));
    // The process can be collected only once, so a second wait has to answer from the remembered
    // status.
    EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST(Child, KillingAProcessGroupReachesDescendants) {
    vtest::FakeBin fakes;
    // `$!` is the pid of the background sleep. The final `wait` keeps the parent alive, so both
    // are in the group when the signal comes.
    fakes.hook("parent", "sleep 30 & echo $! > \"$call/grandchild\"; wait");
    Command command{"parent", {}};
    // With a group of its own, one signal reaches the parent and its sleep while the test process
    // stays outside.
    command.ownProcessGroup = true;
    auto started = Child::start(command);
    ASSERT_TRUE(started.ok()) << started.err.text();
    ASSERT_TRUE(fakes.waitForCalls("parent", 1));
    const auto grandchildFile = fakes.dir() / "parent.calls" / "1" / "grandchild";
    std::string grandchild;
    // The call may be recorded before the hook has written the pid, so an empty text means not
    // yet. 5000 rounds of 2 ms give it at least 10 seconds.
    for (int i = 0; i < 5000 && grandchild.empty(); ++i) {
        grandchild = vtest::readFile(grandchildFile);
        if (grandchild.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(started.value.signal(SIGKILL));
    EXPECT_EQ(started.value.wait().signal, SIGKILL);
    // The grandchild is not our child and cannot be waited for, so /proc has to tell.
    EXPECT_TRUE(gone(std::stoi(grandchild)));
}

TEST(Child, WaitAndSignalFromTwoThreads) {
    vtest::FakeBin fakes;
    fakes.hook("sleeper", "exec sleep 30");
    auto started = Child::start(Command{"sleeper", {}});
    ASSERT_TRUE(started.ok());
    Child& child = started.value;
    vesk::process::ExitStatus status;
    // wait() may already be blocked here when the signal is sent. If it held a lock that signal()
    // needs, the signal could not get through until the sleep ended by itself. `status` is read
    // only after the join, so the threads do not race on it.
    std::thread waiter([&] { status = child.wait(); });
    ASSERT_TRUE(fakes.waitForCalls("sleeper", 1));
    child.signal(SIGTERM);
    waiter.join();
    EXPECT_EQ(status.signal, SIGTERM);
}

TEST(Child, ADroppedChildIsReapedNotLeftAsZombie) {
    int pid;
    {
        auto started = Child::start(Command{"true", {}});
        ASSERT_TRUE(started.ok());
        pid = started.value.pid();
        // Let it end before the Child goes out of scope: it must still be collected.
        for (int i = 0; i < 5000 && !zombie(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // gone() also accepts a zombie, so it is the next check that proves the child was collected.
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(zombie(pid));

    vtest::FakeBin fakes;
    // 50 ms is meant to outlast the inner scope, so that the Child is dropped while its program
    // still runs.
    fakes.hook("slow", "exec sleep 0.05");
    {
        auto started = Child::start(Command{"slow", {}});
        ASSERT_TRUE(started.ok());
        pid = started.value.pid();
    }  // still running: handed to the reaper
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool collected = false;
    for (int i = 0; i < 5000 && !collected; ++i) {
        // Stricter than gone(): a zombie keeps its /proc folder, so only a collected child passes.
        collected = !std::filesystem::exists("/proc/" + std::to_string(pid));
        if (!collected) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(collected);
}

TEST(Child, PipesConnectToTheProgram) {
    auto started = Child::start(Command{"tr", {"a-z", "A-Z"}}, Stdio::pipe(), Stdio::pipe());
    ASSERT_TRUE(started.ok()) << started.err.text();
    Child& child = started.value;
    ASSERT_EQ(::write(child.stdinPipe().get(), "shout\n", 6), 6);
    // Closing our end is what gives tr its end of file. Without it tr would wait for more input
    // and readAll for an end of output that never comes.
    child.stdinPipe().reset();
    auto out = vesk::process::readAll(child.stdoutPipe().get());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value, "SHOUT\n");
    EXPECT_TRUE(child.wait().success());
}

TEST(ExitStatus, Texts) {
    EXPECT_EQ((vesk::process::ExitStatus{.code = 1}).text(), "exit status 1");
    // A signal takes precedence over the code in the text; a status with neither is a success and
    // has no text.
    EXPECT_EQ((vesk::process::ExitStatus{.code = 0, .signal = SIGTERM}).text(), "signal: terminated");
    EXPECT_EQ((vesk::process::ExitStatus{}).text(), "");
    EXPECT_TRUE((vesk::process::ExitStatus{}).success());
}

}  // namespace

namespace {

TEST(RunWithin, EndsInTimeOrIsKilledAtTheLimit) {
    using vesk::process::Command;
    // The result is an error, so false means that the program ended well in time. A failed exit
    // and a program that cannot start both come back as errors.
    EXPECT_FALSE(vesk::process::runWithin(Command{"true", {}}, std::chrono::seconds(5)));
    EXPECT_EQ(vesk::process::runWithin(Command{"false", {}}, std::chrono::seconds(5)).text(), "exit status 1");
    EXPECT_TRUE(vesk::process::runWithin(Command{"/no/such/program", {}}, std::chrono::seconds(5)));

    auto clock = std::make_shared<vesk::TestClock>(std::chrono::system_clock::now());
    vesk::ScopedClock scoped(clock);
    // The shell waits for a child of its own: the kill must reach both.
    auto pending = std::async(std::launch::async, [] {
        // The sleep lasts 30 real seconds, longer than the 10 the test waits at the end, so a
        // result within that time comes from the kill.
        return vesk::process::runWithin(Command{"/bin/sh", {"-c", "sleep 30 & wait"}}, std::chrono::seconds(120));
    });
    // The clock may move only once runWithin sleeps on it; moved earlier, the advance could come
    // before the limit starts to count.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // 119 of 120 seconds leave the run pending; the one second added next reaches the limit
    // exactly, and that already counts as timed out.
    clock->advance(std::chrono::seconds(119));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get().text(), "timed out after the limit");
}

}  // namespace
