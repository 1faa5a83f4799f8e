/*
 * Drives a hub that watches a device folder, mounts partitions as they appear, unmounts them when
 * they go and reports both to a push server. A temporary tree stands in for the device and label
 * folders, fake programs for fdisk, mount, umount and df, and an HTTP recorder for the push
 * server. Most tests call loadDevices first, which fixes what counts as built in, and then run
 * single passes by hand with detectDevicePlugsOnce, reading the result from the device list, the
 * recorded calls and the posts. The poller tests start the background loop instead and step it
 * with a test clock.
 */
#include "vornserver/appliance/wardlynApplianceHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string noDevices = "{\"devices\":[]}\n";

// The database and the push settings are process-wide, so each test starts from an empty
// builtin_storages table, which loadDevices takes for a first start, and puts the push settings
// back at the end.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        savedPush_ = common.VornServerInfo.PushInfo;
        config::push& p = common.VornServerInfo.PushInfo;
        p.ServerAddress = "127.0.0.1";
        p.Port = rec.port();
        p.Domain = "KELM";
        ASSERT_FALSE(common.db.Exec("drop table if exists builtin_storages").err);
        ASSERT_FALSE(common.db.Exec(createBuiltinStoragesSQL).err);
        fs::create_directories(dev);
        fs::create_directories(labels);
        // Without output or a status these fakes succeed and print nothing. A test replaces one by
        // calling program again with other output or an exit status.
        fakes.program("fdisk", "");
        fakes.program("mount", "");
        fakes.program("umount", "");
    }
    void TearDown() override { common.VornServerInfo.PushInfo = savedPush_; }

    // Two hubs made in one test share the database and the folders but nothing in memory, so the
    // second one behaves like the server after a restart.
    std::unique_ptr<wardlynApplianceHub> newHub() {
        return std::make_unique<wardlynApplianceHub>(common.db, root.str(),
                                                     wardlynHubPaths{dev.string(), labels.string()});
    }
    void plug(const std::string& name) { vtest::writeFile(dev / name, ""); }
    void unplug(const std::string& name) { fs::remove(dev / name); }
    // The link is made whether or not its target exists, so a label can be set before the device
    // is plugged or outlive it.
    void label(const std::string& name, const std::string& target) { fs::create_symlink(target, labels / name); }
    std::string folderOf(const std::string& name) { return root.str() + "/zizadezedo_" + name; }

    static std::vector<std::string> builtinRows() {
        auto [r, err] = common.db.Query("select name from builtin_storages order by name");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> names;
        while (r.Next()) names.push_back(r.StringAt(0));
        return names;
    }
    // The label goes in as given, so a caller whose label holds special characters has to pass it
    // already escaped for JSON.
    static std::string report(const std::string& command, const std::string& label, const std::string& path) {
        return "{\"command\":\"" + command + "\",\"internal_push\":true,\"label\":\"" + label + "\",\"path\":\"" +
               path + "\"}\n";
    }

    vtest::TempDir scratch, root;
    // Both paths are built from scratch, so they have to be declared after it. The label folder
    // lies inside the device folder: removing dev takes the labels along.
    fs::path dev = scratch / "dev";
    fs::path labels = scratch / "dev/disk/by-label";
    vtest::FakeBin fakes;
    vtest::HttpRecorder rec;
    config::push savedPush_;
};

TEST_F(HubTest, TheFirstStartRecordsTheApplianceDisksWhichAreNeverMounted) {
    // Two of the five names, "s" and "tty0", are missing from the rows expected below: they are
    // not taken for disks. The row "tavik" comes from no device; it is written along with the
    // disks.
    for (const char* name : {"sda", "sda1", "sda2", "s", "tty0"}) plug(name);
    auto first = newHub();
    first->loadDevices();
    EXPECT_EQ(builtinRows(), (Args{"sda", "sda1", "sda2", "tavik"}));
    first->detectDevicePlugsOnce();
    EXPECT_TRUE(fakes.calls("mount").empty());
    EXPECT_EQ(first->newDevices(), noDevices);

    // A later start reads the table; what was plugged since is no disk of the appliance.
    plug("sdc");
    plug("sdc1");
    auto later = newHub();
    later->loadDevices();
    EXPECT_EQ(builtinRows(), (Args{"sda", "sda1", "sda2", "tavik"}));
    // Built-in devices sit in the same map as mounted ones, with an empty path. That entry keeps a
    // pass from mounting them, and the empty path keeps them out of newDevices.
    EXPECT_EQ(later->devices, (std::map<std::string, std::string>{
                                  {"sda", ""}, {"sda1", ""}, {"sda2", ""}, {"tavik", ""}}));
    later->detectDevicePlugsOnce();
    // Both sdc and sdc1 are new to this hub, yet there is one mount, because a whole disk is not
    // mounted, just its partition.
    ASSERT_EQ(fakes.calls("mount").size(), 1u);
    EXPECT_EQ(fakes.calls("mount")[0].args.back(), folderOf("sdc1"));
    EXPECT_EQ(later->newDevices(), "{\"devices\":[{\"label\":\"\",\"path\":\"zizadezedo_sdc1\"}]}\n");
    ASSERT_TRUE(rec.waitForRequests(1));
}

TEST_F(HubTest, AnEmptyDeviceFolderStillMarksTheFirstStart) {
    newHub()->loadDevices();
    // With no disk to record, the "tavik" row alone makes the table non-empty. Without it the
    // second start would look like a first one, and sda, plugged in between, would be recorded as
    // built in and never mounted.
    EXPECT_EQ(builtinRows(), Args{"tavik"});
    plug("sda");
    auto later = newHub();
    later->loadDevices();
    EXPECT_EQ(builtinRows(), Args{"tavik"});
}

TEST_F(HubTest, APluggedPartitionIsMountedReportedAndUnmountedWhenPulled) {
    auto hub = newHub();
    hub->loadDevices();
    const std::string device = (dev / "sdb1").string();
    // The row names the partition sdb1, since the "1" follows the disk's path directly. The hub
    // takes the file system from the type text of this row: it gives FAT32 in the log line and
    // goes with the iocharset option in the mount call.
    fakes.program("fdisk", (dev / "sdb").string() + "1   2048 10487807 10485760 5G c W95 FAT32 (LBA)\n");
    plug("sdb");
    plug("sdb1");
    // The characters <, & and the quote are there to show how labels are escaped in the device
    // list and in the push message.
    label("<&\"stick", "../../sdb1");
    vtest::OutputTap tap;

    hub->detectDevicePlugsOnce();
    // Only the partition counts; the whole disk sdb is left alone.
    ASSERT_EQ(fakes.calls("mount").size(), 1u);
    EXPECT_EQ(fakes.calls("mount")[0].args, (Args{"-o", "iocharset=utf8,nosuid,nodev,noexec", device, folderOf("sdb1")}));
    // The partition number is cut off for fdisk: for sdb1 the disk sdb is listed.
    EXPECT_EQ(fakes.calls("fdisk").back().args, (Args{"-l", (dev / "sdb").string()}));
    EXPECT_TRUE(fs::is_directory(folderOf("sdb1")));
    EXPECT_TRUE(tap.waitFor("Mounted " + folderOf("sdb1") + " by " + device + " as FAT32"));
    const std::string escapedLabel = "\\u003c\\u0026\\\"stick";
    EXPECT_EQ(hub->newDevices(),
              "{\"devices\":[{\"label\":\"" + escapedLabel + "\",\"path\":\"zizadezedo_sdb1\"}]}\n");

    ASSERT_TRUE(rec.waitForRequests(1));
    vtest::HttpRequest mounted = rec.requests()[0];
    EXPECT_EQ(mounted.method, "POST");
    EXPECT_EQ(mounted.path, "/push");
    EXPECT_EQ(mounted.fieldNames(), (Args{"domain", "message", "userId"}));
    EXPECT_EQ(mounted.field("domain"), "KELM");
    EXPECT_EQ(mounted.field("userId"), "wardlyn_appliance");
    EXPECT_EQ(mounted.field("message"), report("mount", escapedLabel, "zizadezedo_sdb1"));

    // Nothing changed: nothing done.
    hub->detectDevicePlugsOnce();
    EXPECT_EQ(fakes.calls("mount").size(), 1u);

    unplug("sdb1");
    // Counting from here leaves out any umount run by the passes before, so exactly one more is
    // expected from this pass.
    const size_t umountsBefore = fakes.calls("umount").size();
    hub->detectDevicePlugsOnce();
    ASSERT_EQ(fakes.calls("umount").size(), umountsBefore + 1);
    EXPECT_EQ(fakes.calls("umount").back().args, Args{folderOf("sdb1")});
    EXPECT_TRUE(tap.waitFor("Unmounted " + folderOf("sdb1")));
    EXPECT_TRUE(fs::is_directory(folderOf("sdb1")));  // the empty folder stays
    EXPECT_EQ(hub->newDevices(), noDevices);
    ASSERT_TRUE(rec.waitForRequests(2));
    // The unmount report carries the same label and path as the mount report, though the device is
    // gone by now.
    EXPECT_EQ(rec.requests()[1].field("message"), report("unmount", escapedLabel, "zizadezedo_sdb1"));
    EXPECT_EQ(rec.requests()[1].field("userId"), "wardlyn_appliance");
}

TEST_F(HubTest, FailedMountsAndUnmountsAreTriedAgainNextPass) {
    auto hub = newHub();
    hub->loadDevices();
    vtest::OutputTap tap;
    plug("sdb1");
    // The third argument is the exit status; anything but 0 makes the hub treat the mount as
    // failed.
    fakes.program("mount", "", 32);
    hub->detectDevicePlugsOnce();
    EXPECT_TRUE(tap.waitFor("The device sdb1 has been detected its newly plugin, but failed to attach it"));
    EXPECT_EQ(hub->newDevices(), noDevices);
    // A failed mount leaves no entry in the map, so the next pass still sees sdb1 as new. That is
    // the whole retry mechanism.
    EXPECT_FALSE(hub->devices.contains("sdb1"));

    fakes.program("mount", "");
    hub->detectDevicePlugsOnce();
    // The record of calls runs on when a fake is replaced: one failed call and one good one make
    // 2.
    EXPECT_EQ(fakes.calls("mount").size(), 2u);
    EXPECT_EQ(hub->devices.at("sdb1"), "zizadezedo_sdb1");
    ASSERT_TRUE(rec.waitForRequests(1));

    unplug("sdb1");
    fakes.program("umount", "", 32);
    hub->detectDevicePlugsOnce();
    EXPECT_TRUE(tap.waitFor("The device sdb1 has been detected its unplugged, but failed to detach it"));
    // After a failed umount the device stays in the list with its path, so the next pass finds it
    // missing again and retries. No unmount is reported until it succeeds.
    EXPECT_EQ(hub->newDevices(), "{\"devices\":[{\"label\":\"\",\"path\":\"zizadezedo_sdb1\"}]}\n");

    fakes.program("umount", "");
    hub->detectDevicePlugsOnce();
    EXPECT_EQ(hub->newDevices(), noDevices);
    ASSERT_TRUE(rec.waitForRequests(2));
    EXPECT_EQ(rec.requests()[1].field("message"), report("unmount", "", "zizadezedo_sdb1"));
    // A built-in device or one never mounted here is nothing to unmount.
    EXPECT_FALSE(hub->removeDevice("sdb1"));
    EXPECT_FALSE(hub->removeDevice("tavik"));
    EXPECT_EQ(rec.requests().size(), 2u);
}

TEST_F(HubTest, ALinkAtTheMountFolderIsNeverMountedOver) {
    auto hub = newHub();
    hub->loadDevices();
    fs::create_directories(root / "alice");
    // If the hub followed this link, the mount would cover alice's folder with the contents of the
    // stick.
    fs::create_symlink(root / "alice", folderOf("sdb1"));
    plug("sdb1");
    vtest::OutputTap tap;
    hub->detectDevicePlugsOnce();
    EXPECT_TRUE(fakes.calls("mount").empty());
    EXPECT_TRUE(tap.waitFor("The mount folder '" + folderOf("sdb1") + "' is a symbolic link"));
    EXPECT_TRUE(tap.waitFor("The device sdb1 has been detected its newly plugin, but failed to attach it"));
    EXPECT_EQ(hub->newDevices(), noDevices);

    fs::remove(folderOf("sdb1"));
    hub->detectDevicePlugsOnce();
    ASSERT_EQ(fakes.calls("mount").size(), 1u);
    // symlink_status does not follow links, so this holds only for a real folder, which the hub
    // made itself once the link was gone.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folderOf("sdb1"))));
    ASSERT_TRUE(rec.waitForRequests(1));
}

// The match is on the whole last component of the link's target. So sdb1 gives DATA and not OTHER,
// whose target is sdb11, a leading /dev/ in the question makes no difference, and sdb finds
// nothing although sdb1 begins with it.
TEST_F(HubTest, LabelsComeFromTheLinkWhoseTargetEndsInTheDevice) {
    auto hub = newHub();
    label("DATA", "../../sdb1");
    label("OTHER", "/dev/sdb11");
    label("GONE", "../../sdd1");  // dangling: the name of its target still tells
    vtest::writeFile(labels / "plain", "sdc1");  // no link: never read as one
    const struct {
        std::string device, want;
    } cases[] = {
        {"sdb1", "DATA"}, {"/dev/sdb1", "DATA"}, {"sdb11", "OTHER"}, {"sdd1", "GONE"},
        {"sdc1", ""},     {"sdb", ""},           {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hub->mountLabel(c.device), c.want) << c.device;

    // A missing label folder counts as no label, not as an error.
    fs::remove_all(labels);
    EXPECT_EQ(hub->mountLabel("sdb1"), "");
}

TEST_F(HubTest, TheDeviceListHasEveryMountedPartition) {
    auto hub = newHub();
    hub->loadDevices();
    EXPECT_EQ(hub->newDevices(), noDevices);
    plug("sdb1");
    plug("sdc1");
    label("A", "../../sdb1");
    hub->detectDevicePlugsOnce();
    EXPECT_EQ(hub->newDevices(), "{\"devices\":[{\"label\":\"A\",\"path\":\"zizadezedo_sdb1\"},"
                                 "{\"label\":\"\",\"path\":\"zizadezedo_sdc1\"}]}\n");
    ASSERT_TRUE(rec.waitForRequests(2));
}

TEST_F(HubTest, MountpointSizeReadsDfInKilobytes) {
    // The third row gives 1000 * 1024 = 1024000 bytes in all and 250 * 1024 = 256000 used; the
    // available column is ignored. In the second, "12x" is no number and gives 0, while the used
    // column still counts: 7 * 1024 = 7168. A header without a row gives zeros.
    const struct {
        std::string output;
        vesk::command::DiskSizes want;
    } cases[] = {
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n", {0, 0}},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 12x 7 5 50% /s\n", {0, 7168}},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 1000 250 750 25% /s\n", {1024000, 256000}},
    };
    for (const auto& c : cases) {
        fakes.program("df", c.output);
        EXPECT_EQ(wardlynApplianceHub::mountpointSize("/s/zizadezedo_sdb1"), c.want) << c.output;
        EXPECT_EQ(fakes.calls("df").back().args, Args{"/s/zizadezedo_sdb1"});
    }
}

class HubPollerTest : public HubTest {
protected:
    // The poller and release sleep on this clock, so a sleep ends when the test advances it, not
    // with real time.
    std::shared_ptr<vesk::TestClock> clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 2, 9));
    vesk::ScopedClock scoped{clock};
};

TEST_F(HubPollerTest, ThePollerOutlivesFailingListingsAndReports) {
    auto hub = newHub();
    hub->loadDevices();
    vtest::OutputTap tap;
    fs::remove_all(dev);
    hub->start();
    // The poller sleeps after each pass, so the first sleep call means the first pass is over. The
    // later waits for 2 and 3 calls mark the ends of the next passes in the same way.
    ASSERT_TRUE(clock->waitForSleepCalls(1));
    EXPECT_TRUE(tap.waitFor("Can't list the devices in '" + dev.string() + "'"));
    EXPECT_FALSE(hub->stopped);

    // The push server refuses: one error line, and the poller goes on.
    rec.refuse();
    fs::create_directories(dev);
    plug("sdb1");
    clock->advance(300ms);
    ASSERT_TRUE(clock->waitForSleepCalls(2));
    EXPECT_EQ(fakes.calls("mount").size(), 1u);
    EXPECT_TRUE(tap.waitFor("Can't post 'mount' to the push server."));
    unplug("sdb1");
    clock->advance(300ms);
    ASSERT_TRUE(clock->waitForSleepCalls(3));
    // The mount state does not depend on the report: the device leaves the list even though the
    // post failed.
    EXPECT_EQ(hub->newDevices(), noDevices);
    EXPECT_TRUE(tap.waitFor("Can't post 'unmount' to the push server."));
    EXPECT_FALSE(hub->stopped);

    // release blocks until the poller has stopped, and both may be asleep on the test clock. It
    // therefore runs on its own thread while this one keeps moving the time on.
    auto released = std::async(std::launch::async, [&] { hub->release(); });
    while (released.wait_for(5ms) != std::future_status::ready) clock->advance(500ms);
    EXPECT_TRUE(hub->stopped);
    EXPECT_TRUE(hub->stopRequested);
}

TEST_F(HubPollerTest, ReleaseReturnsOnceThePassUnderWayHasEnded) {
    auto hub = newHub();
    hub->loadDevices();
    plug("sdb1");
    // The fake mount hangs until the file "go" appears, which holds the pass open in the middle of
    // its work.
    fakes.hook("mount", "while [ ! -e \"$dir/go\" ]; do sleep 0.01; done");
    hub->start();
    ASSERT_TRUE(fakes.waitForCalls("mount", 1));

    auto released = std::async(std::launch::async, [&] { hub->release(); });
    // The poller is inside mount and not asleep, so the one sleeper has to be release.
    ASSERT_TRUE(clock->waitForSleepers(1));  // release, looking every 500 ms
    EXPECT_EQ(released.wait_for(20ms), std::future_status::timeout);
    EXPECT_FALSE(hub->stopped);

    vtest::writeFile(fakes.dir() / "go", "");
    // This deadline runs on real time, because the test clock stands still here and the poller has
    // to stop without its being advanced.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!hub->stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(hub->stopped);
    // release is still in its 500 ms sleep and notices that the poller has stopped when the clock
    // moves.
    clock->advance(500ms);
    EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
    // The pass ended with its mount; no other pass began.
    EXPECT_EQ(fakes.calls("mount").size(), 1u);
    EXPECT_EQ(hub->devices.at("sdb1"), "zizadezedo_sdb1");
    ASSERT_TRUE(rec.waitForRequests(1));
}

}  // namespace
}  // namespace vorn
