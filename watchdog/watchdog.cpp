#include "watchdog/watchdog.h"

#include <cstdio>
#include <functional>

#include "vesk/base/clock.h"
#include "vesk/cmdline/cmdline.h"
#include "vesk/files/files.h"
#include "vesk/log/log.h"
#include "watchdog/probe.h"
#include "watchdog/process.h"

namespace vorn::watchdog {
namespace {

using std::chrono::milliseconds;

void pause(int ms) { vesk::Clock::current().sleepFor(milliseconds(ms)); }

void printBanner() {
    std::fputs("Watchdog version 1.0\n", stdout);
    std::fputs("Keeps the configured services running and relaunches those that stop answering.\n", stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// With a readiness wait configured: whether the service's port answers a
// connection from a port of the kernel's choice (so it is not counted as one
// of the probes).
std::function<bool()> readiness(const watchdogConfig& config, const serviceConfig& svc) {
    if (config.Timing.ReadyMs <= 0) return nullptr;
    return [port = svc.Port, limit = milliseconds(config.Timing.ConnectMs)] { return !Probe(0, port, limit); };
}

}  // namespace

bool LaunchCheck(const watchdogConfig& config) {
    vesk::Info.Println("Checking if the service can launch....");
    for (const auto& svc : config.Services) {
        Kill(svc.Name);
        pause(config.Timing.SettleMs);
        if (CheckAppLaunchable(svc.Name, svc.Exec, milliseconds(config.Timing.CheckMs), false,
                               readiness(config, svc), milliseconds(config.Timing.ReadyMs))) {
            vesk::Err.Printf("The service '%s' can't launchable! Tried to execute '%s'. Check the configuration file",
                             svc.Name, svc.Exec);
            return false;
        }
        vesk::Info.Printf("The service '%s' confirmed to launch", svc.Name);
    }
    // Every service started by the check is stopped again; the monitor loop
    // launches each of them at its first pass.
    for (const auto& svc : config.Services) Kill(svc.Name);
    vesk::Info.Println("All services can launchable");
    vesk::Info.Println("");
    vesk::Info.Println("Now we start to monitoring the service...");
    return true;
}

bool MonitorPass(const watchdogConfig& config) {
    bool launched = false;
    for (const auto& svc : config.Services) {
        vesk::Error down = Probe(config.probePort(), svc.Port, milliseconds(config.Timing.ConnectMs));
        if (!down) continue;
        vesk::Info.Printf("Detected the service '%s' has been down!. %s", svc.Name, down.text());
        vesk::Info.Printf("We try to launch the service '%s'", svc.Name);
        ExecUntilReady(svc.Exec, readiness(config, svc), milliseconds(config.Timing.ReadyMs));
        if (!svc.Kill.empty()) {
            vesk::Info.Printf("And we try to kills a relative program '%s' of the serivce '%s'", svc.Kill, svc.Name);
            if (vesk::Error err = Kill(svc.Kill)) {
                vesk::Warn.Printf("Can't kills a relative program '%s'. %s", svc.Kill, err.text());
            }
        }
        pause(config.Timing.RelaunchMs);
        launched = true;
    }
    return launched;
}

int Run(int argc, const char* const* argv) {
    printBanner();
    vesk::CmdLine cmd = vesk::NewCmdLine(argc, argv, "-");
    std::string dir = cmd.ExistsArg("-config") ? cmd.Get("-config") : ".";
    watchdogConfig config;
    if (vesk::Error err = LoadConfig(dir, config)) {
        std::fputs((err.text() + "\n").c_str(), stdout);
        return exitFailed;
    }
    // The day files go below the log folder as given; taken from the working
    // folder (which is "/" under init) they would land wherever the watchdog
    // happened to start, so only an absolute folder is accepted.
    if (config.Log.Path.empty() || config.Log.Path.front() != '/') {
        std::fputs(("The log path '" + config.Log.Path + "' of watchdog.conf must be an absolute folder\n").c_str(),
                   stdout);
        return exitFailed;
    }
    // The day files go one month folder below the log folder, which the log
    // makes only one level deep: its parents are made here. Without it the
    // watchdog still keeps the services up and says where it could not log.
    if (vesk::Error err = vesk::files::MkdirAll(config.Log.Path, 0755)) {
        std::fputs(("Can't make the log folder '" + config.Log.Path + "'. " + err.text() + "\n").c_str(), stdout);
    }
    // Day files older than keep_days are deleted outright.
    vesk::InitLog(config.Log.Path, vesk::EnableInfoLog | vesk::EnableWarnLog, config.Log.KeepDays, true);
    if (!LaunchCheck(config)) return exitFailed;
    for (;;) {
        bool launched = MonitorPass(config);
        pause(launched ? config.Timing.BusyPassMs : config.Timing.IdlePassMs);
    }
}

}  // namespace vorn::watchdog
