/*
 * Ties the attributes and child elements of watchdog.conf to the fields of the settings records,
 * one bind per record, and loads the file through them.
 */
#include "watchdog/config.h"

namespace vorn::watchdog {

// Assigning a fresh object restores the member initialisers of the header, so default values are
// written in one place only.
void serviceConfig::defaults() { *this = serviceConfig(); }

void serviceConfig::bind(vesk::xml::Binder& b) {
    b.attr("name", Name);
    b.attr("port", Port);
    b.attr("exec", Exec);
    b.attr("kill", Kill);
}

void logConfig::defaults() { *this = logConfig(); }

void logConfig::bind(vesk::xml::Binder& b) {
    b.attr("path", Path);
    b.attr("keep_days", KeepDays);
}

void timingConfig::defaults() { *this = timingConfig(); }

void timingConfig::bind(vesk::xml::Binder& b) {
    b.attr("check_ms", CheckMs);
    b.attr("settle_ms", SettleMs);
    b.attr("relaunch_ms", RelaunchMs);
    b.attr("idle_pass_ms", IdlePassMs);
    b.attr("busy_pass_ms", BusyPassMs);
    b.attr("connect_ms", ConnectMs);
    b.attr("ready_ms", ReadyMs);
}

// A missing attribute thus gives 65000, while an explicit 0 stays 0 until probePort() replaces it.
void watchdogConfig::defaults() { LocalPort = DefaultLocalPort; }

void watchdogConfig::bind(vesk::xml::Binder& b) {
    b.attr("local_port", LocalPort);
    b.list("service", Services);
    b.child("log", Log);
    b.child("timing", Timing);
}

vesk::Error LoadConfig(const std::string& dir, watchdogConfig& config) {
    return vesk::LoadXML(dir + "/watchdog.conf", "watchdog", config);
}

}  // namespace vorn::watchdog
