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

// The whole program; returns its exit status (always 0).
int Run(int argc, const char* const* argv);

}  // namespace vorn::watchdog
