/*
 * Finds processes by program name, kills them, and starts programs while watching for an early
 * failure. Lookups run ps through grep and then match the base name exactly; Kill signals what
 * that lookup returns. A checked launch gives its child to a detached waiter thread, which shares
 * an Outcome with the caller, while the Exec functions detach the child themselves. Launch and
 * readiness waits go through vesk::Clock, so a test can control their time.
 */
#include "watchdog/process.h"

#include <signal.h>

#include <charconv>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "vesk/base/clock.h"
#include "vesk/command/command.h"
#include "vesk/process/process.h"
#include "vesk/util/strutils.h"

namespace vorn::watchdog {
namespace {

// Accepts a whole decimal number from 1 to INT_MAX and leaves `pid` untouched otherwise. "+12"
// gives 12, since from_chars itself takes no plus sign; "12x" fails because parsing stops before
// the end.
bool parsePid(std::string_view text, pid_t& pid) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    // 0 and negative ids would make the kill signal hit whole process groups.
    if (v <= 0 || v > INT_MAX) return false;
    pid = static_cast<pid_t>(v);
    return true;
}

vesk::process::Command commandOf(std::string_view statement) {
    std::vector<std::string> words = SplitCommandLine(statement);
    vesk::process::Command cmd;
    // An empty statement still splits into one empty word, so there is a front to read.
    cmd.program = words.front();
    cmd.args.assign(words.begin() + 1, words.end());
    return cmd;
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Polls until `ready` or `ended` holds, at most `limit`.
void awaitReady(const std::function<bool()>& ready, const std::function<bool()>& ended,
                std::chrono::milliseconds limit) {
    auto& clock = vesk::Clock::current();
    const auto deadline = clock.now() + limit;
    while (!ready() && !ended() && clock.now() < deadline) clock.sleepFor(std::chrono::milliseconds(10));
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view statement) {
    return vesk::strutils::Split(statement, " ");
}

std::vector<pid_t> ParseRunnings(std::string_view psOutput, std::string_view target) {
    std::vector<pid_t> pids;
    for (const auto& line : vesk::command::parse::Lines(std::string(psOutput))) {
        auto f = vesk::command::parse::Fields(line);
        // Counting from 0, field 1 is the process id and field 7 the program. In grep's own line
        // field 7 is "grep", so it drops out unless grep is the target.
        if (f.size() < 8) continue;
        pid_t pid = 0;
        if (baseName(f[7]) == target && parsePid(f[1], pid)) pids.push_back(pid);
    }
    return pids;
}

vesk::Result<std::vector<pid_t>> Runnings(const std::string& target) {
    auto listed = vesk::command::PipeCommands({commandOf("ps -ef"), commandOf("grep " + target)});
    if (listed.err) return {{}, listed.err};
    return {ParseRunnings(listed.value, target), {}};
}

vesk::Error Kill(const std::string& target) {
    auto running = Runnings(target);
    if (running.err) return running.err;
    for (pid_t pid : running.value) ::kill(pid, SIGKILL);
    return {};
}

vesk::Error CheckAppLaunchable(const std::string& processName, const std::string& statement,
                               std::chrono::milliseconds checkTime, bool kill,
                               const std::function<bool()>& ready, std::chrono::milliseconds readyLimit) {
    auto started = vesk::process::Child::start(commandOf(statement));
    if (started.err) return started.err;

    // The waiter owns the child for as long as it runs and reaps it at its end;
    // it wakes the check early only when the program ends with an error.
    struct Outcome {
        std::mutex sync;
        vesk::Error failure;
        std::stop_source failed;
        std::atomic<bool> ended{false};
    };
    // Shared ownership, because the detached waiter can outlive this call when the program keeps
    // running.
    auto outcome = std::make_shared<Outcome>();
    std::thread([child = std::move(started.value), outcome]() mutable {
        vesk::process::ExitStatus status = child.wait();
        // Set on success too, so that a program exiting 0 also ends the readiness wait.
        outcome->ended = true;
        if (status.success()) return;
        std::lock_guard lock(outcome->sync);
        outcome->failure = vesk::fail(status.text());
        // Comes after the failure is stored, so the woken check finds the error to return.
        outcome->failed.request_stop();
    }).detach();

    // False means the stop request cut the sleep short, not that the time ran out.
    if (!vesk::Clock::current().sleepFor(checkTime, outcome->failed.get_token())) {
        std::lock_guard lock(outcome->sync);
        return outcome->failure;
    }
    if (ready) awaitReady(ready, [&] { return outcome->ended.load(); }, readyLimit);
    if (kill) Kill(processName);
    return {};
}

void Exec(const std::string& statement) { ExecUntilReady(statement, nullptr, std::chrono::milliseconds(0)); }

void ExecUntilReady(const std::string& statement, const std::function<bool()>& ready,
                    std::chrono::milliseconds limit) {
    auto started = vesk::process::Child::start(commandOf(statement));
    if (started.err) return;
    // A program that has ended cannot become ready, so its end stops the wait before the limit.
    if (ready) awaitReady(ready, [&] { return started.value.tryWait().has_value(); }, limit);
    // The runner's reaper collects the program when it ends.
    started.value.detach();
}

}  // namespace vorn::watchdog
