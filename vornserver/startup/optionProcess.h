#pragma once
// The server program as its own administration tool: the command-line actions
// that do one job and end instead of serving, the usage text, the built-in
// version history, and the protect-switch setter.

#include <optional>

#include "vesk/base/error.h"
#include "vesk/cmdline/cmdline.h"

namespace vorn {

// The action the command line asks for, by the order in which optionProcess
// looks at them in the configured mode.
enum class commandAction {
    none,  // start-up goes on to serve (or to the offline tool)
    help,
    start,
    stop,
    status,
    orgHistory,
    personalHistory,
    indexing,
    protectSwitch,
    resetWORM,
};
commandAction chosenAction(const vesk::CmdLine& cmd);

// Whether the action runs beside a running server of its configuration
// without its lock: it only reads, asks that server itself, or sets the one
// switch that server reads at each use. Every other start takes the lock.
bool runsBesideServer(commandAction action);

// Runs the first action the command line names, after the schema check and the
// user names. nullopt: no action ended start-up, which goes on; otherwise the
// status the process ends with (0 when the action ran, 2 when it was refused or
// failed).
std::optional<int> optionProcess(const vesk::CmdLine& cmd);

// The usage text for the configured mode, on standard output.
void displayHelp();

// The usage lines of -orghist (`organisation`) or of -phist.
void displayHistoryUsage(bool organisation);

// The built-in version history, on standard output; needs no configuration.
void displayUpdateLog();

// Writes the protect switch into the settings store ("off" or "on") and says so.
void protectSwitchOff(bool off);

}  // namespace vorn
