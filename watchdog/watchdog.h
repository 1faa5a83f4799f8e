#pragma once
// The watchdog's flow: banner, configuration, log, launch check, then the
// monitor loop for ever.

#include "watchdog/config.h"

namespace vorn::watchdog {

// Proves each service can launch (each is killed, started and watched for the
// check time), then kills them all again. False when one cannot launch.
bool LaunchCheck(const watchdogConfig& config);

// Probes every service once, in file order, relaunching those that do not
// answer. Returns whether any service was launched.
bool MonitorPass(const watchdogConfig& config);

// The exit status when the configuration cannot be loaded or is refused (an
// empty or relative log path) or the launch check fails, so that a supervisor
// sees the failure.
inline constexpr int exitFailed = 2;

// The whole program; returns its exit status (exitFailed; otherwise it monitors for ever).
int Run(int argc, const char* const* argv);

}  // namespace vorn::watchdog
