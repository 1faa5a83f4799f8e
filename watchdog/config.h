#pragma once
// The watchdog's settings, read once at start from `watchdog.conf`.

#include <chrono>
#include <string>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/xml/xml.h"

namespace vorn::watchdog {

// The port every probe leaves from when the file names none (or 0).
inline constexpr int DefaultLocalPort = 65000;

struct serviceConfig : vesk::xml::Record {
    std::string Name;  // the base name of the service's program as `ps` shows it
    int Port = 0;      // where the service answers on localhost
    std::string Exec;  // command line that starts it
    std::string Kill;  // related program to kill after each relaunch; "" for none

    void defaults() override;
    void bind(vesk::xml::Binder& b) override;
};

struct logConfig : vesk::xml::Record {
    std::string Path;
    int KeepDays = 0;

    void defaults() override;
    void bind(vesk::xml::Binder& b) override;
};

// How long the watchdog waits at each step. The defaults are the ones to run
// with; a configuration shortens them only to exercise the program quickly.
struct timingConfig : vesk::xml::Record {
    int CheckMs = 2000;       // a launch must survive this long to count as launchable
    int SettleMs = 1000;      // pause between killing a service and checking it
    int RelaunchMs = 1000;    // pause after each relaunch
    int IdlePassMs = 500;     // pause after a pass that launched nothing
    int BusyPassMs = 3000;    // pause after a pass that launched something
    int ConnectMs = 3000;     // a probe whose connect takes longer counts as down
    // After each launch, wait until the service's port answers or the program
    // ends, at most this long, before going on (0: no such wait). Lets a test
    // on a busy machine go by the service's readiness instead of by the pauses.
    int ReadyMs = 0;

    void defaults() override;
    void bind(vesk::xml::Binder& b) override;
};

struct watchdogConfig : vesk::xml::Record {
    std::vector<serviceConfig> Services;
    logConfig Log;
    int LocalPort = 0;
    timingConfig Timing;

    void defaults() override;
    void bind(vesk::xml::Binder& b) override;

    // The port probes leave from: `LocalPort`, or the default when it is 0.
    int probePort() const { return LocalPort == 0 ? DefaultLocalPort : LocalPort; }
};

// Reads every `watchdog` element of `<dir>/watchdog.conf` into `config`.
vesk::Error LoadConfig(const std::string& dir, watchdogConfig& config);

}  // namespace vorn::watchdog
