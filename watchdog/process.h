#pragma once
// Finding, killing and starting the programs the watchdog looks after. Every
// program started here is a child whose exit is collected when it ends, so no
// finished child stays behind as a zombie.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"

namespace vorn::watchdog {

// A command line split at every single blank: program first, then its
// arguments; no quoting, and two blanks in a row give an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view statement);

// The process ids in `ps -ef` output whose program (8th field) has `target`
// as its base name, in the order of the lines.
std::vector<pid_t> ParseRunnings(std::string_view psOutput, std::string_view target);

// The ids of the running processes whose program is named `target`, found
// through `ps -ef | grep target`. A failed pipe, grep finding nothing included,
// is the error with an empty list.
vesk::Result<std::vector<pid_t>> Runnings(const std::string& target);

// Sends SIGKILL to every process `Runnings(target)` lists, without waiting;
// failures of the signal are ignored.
vesk::Error Kill(const std::string& target);

// Starts `statement` and waits for whichever comes first: the program ending
// with an error (it could not start, or it exited non-zero or by a signal),
// which is returned, or `checkTime` passing, which is success. A program that
// exits 0 early still succeeds when the time is up. On success and with
// `ready` given, it then waits until `ready` holds or the program has ended,
// at most `readyLimit`. With `kill` set and success, `Kill(processName)`
// follows. The program otherwise keeps running as a child.
vesk::Error CheckAppLaunchable(const std::string& processName, const std::string& statement,
                               std::chrono::milliseconds checkTime, bool kill,
                               const std::function<bool()>& ready = nullptr,
                               std::chrono::milliseconds readyLimit = std::chrono::milliseconds(0));

// Starts `statement` and returns at once; a failure to start is not reported.
void Exec(const std::string& statement);

// Starts `statement` as Exec does, then waits until `ready` holds or the
// program has ended, at most `limit`.
void ExecUntilReady(const std::string& statement, const std::function<bool()>& ready,
                    std::chrono::milliseconds limit);

}  // namespace vorn::watchdog
