/*
 * Writes small watchdog.conf files into temporary folders and checks what LoadConfig makes of
 * them, including what remains when an attribute, an element or the file itself is missing. One
 * test reads the sample configuration of the source tree instead, so a change to that sample has
 * to be matched here.
 */
#include "watchdog/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/tempdir.h"
#include "watchdog/process.h"

namespace {

using vorn::watchdog::LoadConfig;
using vorn::watchdog::watchdogConfig;

TEST(WatchdogConfig, ReadsServicesLogAndPort) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "watchdog.conf", R"(<?xml version="1.0"?>
<watchdog local_port="64000">
  <service name="vornserver" port="10080" exec="/opt/srv/vornserver -config /opt/srv" kill="helper"/>
  <service name="other" port="10090" exec="other  x"/>
  <log path="/var/log/wd" keep_days="7"/>
</watchdog>
)");
    watchdogConfig c;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the file
    // was loaded.
    ASSERT_FALSE(LoadConfig(dir.str(), c));
    EXPECT_EQ(c.LocalPort, 64000);
    EXPECT_EQ(c.probePort(), 64000);
    ASSERT_EQ(c.Services.size(), 2u);
    EXPECT_EQ(c.Services[0].Name, "vornserver");
    EXPECT_EQ(c.Services[0].Port, 10080);
    EXPECT_EQ(c.Services[0].Exec, "/opt/srv/vornserver -config /opt/srv");
    EXPECT_EQ(c.Services[0].Kill, "helper");
    EXPECT_EQ(c.Services[1].Name, "other");
    EXPECT_EQ(c.Services[1].Port, 10090);
    // The two spaces survive: loading keeps the command line as written, and splitting it into
    // words is a separate step.
    EXPECT_EQ(c.Services[1].Exec, "other  x");
    // The second service has no kill attribute, which reads as "", meaning no related program to
    // kill.
    EXPECT_EQ(c.Services[1].Kill, "");
    EXPECT_EQ(c.Log.Path, "/var/log/wd");
    EXPECT_EQ(c.Log.KeepDays, 7);
    // Without a timing element the program runs at its own pace.
    EXPECT_EQ(c.Timing.CheckMs, 2000);
    EXPECT_EQ(c.Timing.SettleMs, 1000);
    EXPECT_EQ(c.Timing.RelaunchMs, 1000);
    EXPECT_EQ(c.Timing.IdlePassMs, 500);
    EXPECT_EQ(c.Timing.BusyPassMs, 3000);
    EXPECT_EQ(c.Timing.ConnectMs, 3000);
}

TEST(WatchdogConfig, LocalPortDefaults) {
    struct Case {
        std::string root;
        int localPort;
        int probePort;
    };
    // The first two cases reach probe port 65000 by different ways: without the attribute the
    // default is already in LocalPort, while an explicit 0 is stored as 0 and replaced only by
    // probePort().
    const Case cases[] = {
        {"<watchdog/>", 65000, 65000},
        {"<watchdog local_port=\"0\"/>", 0, 65000},
        {"<watchdog local_port=\"1234\"/>", 1234, 1234},
    };
    for (const auto& c : cases) {
        vtest::TempDir dir;
        vtest::writeFile(dir / "watchdog.conf", c.root);
        // A new record for each case keeps one case's port from showing up in the next.
        watchdogConfig config;
        ASSERT_FALSE(LoadConfig(dir.str(), config)) << c.root;
        EXPECT_EQ(config.LocalPort, c.localPort) << c.root;
        EXPECT_EQ(config.probePort(), c.probePort) << c.root;
    }
}

// The service sits under a root of another name, so it is not picked up, and the absence of a
// watchdog element is not an error.
TEST(WatchdogConfig, NoWatchdogElementLeavesTheRecordEmpty) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "watchdog.conf", "<other><service name=\"x\" port=\"1\"/></other>");
    watchdogConfig c;
    ASSERT_FALSE(LoadConfig(dir.str(), c));
    EXPECT_TRUE(c.Services.empty());
    EXPECT_EQ(c.Log.Path, "");
    // Holds whether LocalPort was left at 0 or set to the default, as probePort() gives 65000 for
    // both.
    EXPECT_EQ(c.probePort(), 65000);
}

TEST(WatchdogConfig, ReadsTimings) {
    vtest::TempDir dir;
    // Each attribute has a different value, so two fields bound to each other's names would be
    // noticed.
    vtest::writeFile(dir / "watchdog.conf",
                     "<watchdog><timing check_ms=\"1\" settle_ms=\"2\" relaunch_ms=\"3\" idle_pass_ms=\"4\" "
                     "busy_pass_ms=\"5\" connect_ms=\"6\"/></watchdog>");
    watchdogConfig c;
    ASSERT_FALSE(LoadConfig(dir.str(), c));
    EXPECT_EQ(c.Timing.CheckMs, 1);
    EXPECT_EQ(c.Timing.SettleMs, 2);
    EXPECT_EQ(c.Timing.RelaunchMs, 3);
    EXPECT_EQ(c.Timing.IdlePassMs, 4);
    EXPECT_EQ(c.Timing.BusyPassMs, 5);
    EXPECT_EQ(c.Timing.ConnectMs, 6);
}

TEST(WatchdogConfig, SampleWatchesTheServer) {
    watchdogConfig c;
    // VORN_SOURCE_DIR is a string set by the build, which lets the test find the sample from any
    // working directory.
    ASSERT_FALSE(LoadConfig(std::string(VORN_SOURCE_DIR) + "/conf", c));
    ASSERT_EQ(c.Services.size(), 1u);
    EXPECT_EQ(c.Services[0].Name, "vornserver");
    EXPECT_EQ(c.Services[0].Port, 10080);
    // The sample runs from the top of the checkout, on what scripts/run builds.
    EXPECT_EQ(vorn::watchdog::SplitCommandLine(c.Services[0].Exec),
              (std::vector<std::string>{"build/run/vornserver", "-config", "conf"}));
    // scripts/run anchors this folder at the checkout for the copy it writes.
    EXPECT_EQ(c.Log.Path, "conf/logs/watchdog");
    EXPECT_EQ(c.probePort(), 65000);
}

TEST(WatchdogConfig, MissingFileIsAnError) {
    vtest::TempDir dir;
    watchdogConfig c;
    vesk::Error err = LoadConfig(dir.str(), c);
    ASSERT_TRUE(err);
    // The message names the full path that was tried, built from the folder and the fixed file
    // name.
    EXPECT_EQ(err.text(), "Can't open the file '" + dir.str() + "/watchdog.conf'");
}

}  // namespace
