/*
 * Runs the USB watcher against a temporary folder in place of the real device folder, with fake
 * mount, umount, df and fdisk programs, and checks what it ran and what it left behind. A test
 * makes the watcher before plugging a stick, because names already present at that moment count as
 * built in; it then adds or removes empty files and polls by hand. Results are read from the
 * recorded program calls, the properties, the pushed broadcasts and the LCD lines. The last test
 * lets the watcher's own task do the polling, under a clock that the test advances.
 */
#include "vornserver/appliance/kelmApplianceUSB.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/outputTap.h"
#include "testing/pauseClock.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/failure.h"
#include "vesk/props/props.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class WatcherTest : public ::testing::Test {
protected:
    // The configuration and the properties are shared by the whole process, so both are saved
    // before they are changed. The push address and port lead to `push`, which is how broadcasts
    // become visible to the tests. Tests that expect "(none)" rely on the backup keys having no
    // value at this point.
    void SetUp() override {
        vtest::serverEnv();
        savedInfo_ = common.VornServerInfo;
        savedProps_ = common.props;
        config::vornServer& info = common.VornServerInfo;
        info.ServerInfo.KelmApplianceMode = true;
        info.ServerInfo.ServicePath = storage.string();
        info.PushInfo.ServerAddress = "127.0.0.1";
        info.PushInfo.Port = push.port();
        info.PushInfo.Domain = "KELM";
        fs::create_directories(storage);
        fs::create_directories(dev);
        common.props = vesk::props::New(common.db);
        common.props->Reset();
        fakes.mountTable();
    }
    void TearDown() override {
        common.VornServerInfo = savedInfo_;
        common.props = savedProps_;
    }

    // A factory reset only raises `resets`. The callback holds `this`, so a watcher must not
    // outlive the fixture; each test keeps it in a local variable, which is gone before the
    // fixture is.
    std::shared_ptr<kelmApplianceUSB> newWatcher() {
        return newKelmApplianceUSB({.dev = dev.string(), .factoryReset = [this] { ++resets; }});
    }
    // An empty plain file is enough to count as a device here, since the fake programs never open
    // it.
    void plug(const std::string& name) { vtest::writeFile(dev / name, ""); }
    void unplug(const std::string& name) { fs::remove(dev / name); }
    // Spells out the expected path independently of the watcher: "sdb1" gives
    // `.backup_restore/usb_sdb1` below the storage folder.
    std::string mountPoint(const std::string& name) const {
        return (storage / ".backup_restore" / ("usb_" + name)).string();
    }
    std::string device(const std::string& name) const { return (dev / name).string(); }
    // The mount point of each mount so far.
    Strings mounts() const {
        Strings out;
        // The mount point is the last argument of a mount call, after the options and the device.
        for (const vtest::FakeCall& c : fakes.calls("mount")) out.push_back(c.args.back());
        return out;
    }
    // The command of each push request in order of arrival. A message without a command gives "",
    // so it shows up in a comparison instead of being dropped.
    Strings broadcasts() const {
        Strings out;
        for (const vtest::HttpRequest& r : push.requests()) {
            out.push_back(nlohmann::json::parse(r.field("message")).value("command", ""));
        }
        return out;
    }
    // The fallback "(none)" tells a key that was never set from one that was emptied: releasing
    // the backup device stores "".
    static std::string stored(const std::string& key) { return common.props->StringEx(key, "(none)"); }

    // Must stay ahead of `storage` and `dev`: members are initialised in the order of declaration,
    // and both paths are built from it.
    vtest::TempDir top;
    fs::path storage = top / "storage";
    fs::path dev = top / "dev";
    vtest::FakeBin fakes;
    vtest::HttpRecorder push;
    vtest::ScopedLcdRecorder lcd;
    int resets = 0;

private:
    config::vornServer savedInfo_;
    std::shared_ptr<vesk::props::Props> savedProps_;
};

// Tests that call the poll themselves. The clock records the pauses asked for, so a test can
// compare them: one second when a device is first unmounted elsewhere, none for a plain attach.
// `clock` has to come before `scoped`, which is initialised from it.
class OnePollTest : public WatcherTest {
protected:
    std::shared_ptr<vtest::PauseRecorder> clock = std::make_shared<vtest::PauseRecorder>();
    vesk::ScopedClock scoped{clock};
};

// Of sdb, sdb1 and sdb2 only the last partition, sdb2, is mounted; sdc has no partition and is
// mounted itself. The names present when the watcher is made are left alone, and tty0 is not even
// kept among the built-in ones.
TEST_F(OnePollTest, NewDisksGiveTheirLastPartitionOrThemselves) {
    for (const char* name : {"sda", "sda1", "tty0"}) plug(name);
    auto usb = newWatcher();
    EXPECT_EQ(usb->builtinDevices, (std::set<std::string>{"sda", "sda1"}));
    for (const char* name : {"sdb", "sdb1", "sdb2", "sdc"}) plug(name);
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(mounts(), (Strings{mountPoint("sdb2"), mountPoint("sdc")}));
    // No fdisk answer is set up in this test, so the options lack the `iocharset=utf8` that a
    // FAT32 partition gets.
    EXPECT_EQ(fakes.calls("mount")[0].args, (Strings{"-o", "nosuid,nodev,noexec", device("sdb2"), mountPoint("sdb2")}));
    EXPECT_EQ(usb->devices, (std::map<std::string, std::string>{{"sdb2", mountPoint("sdb2")}, {"sdc", mountPoint("sdc")}}));
    // The last one attached is the backup device.
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdc"));

    // The attached partition is met again and found mounted; the bare disk is not met again.
    const size_t dfCalls = fakes.calls("df").size();
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(mounts().size(), 2u);
    EXPECT_EQ(fakes.calls("df").size(), dfCalls + 1);
    EXPECT_EQ(fakes.calls("umount").size(), 2u);  // each mount's own clearing of its mount point only
}

TEST_F(OnePollTest, AnAttachedDeviceBecomesTheBackupDevice) {
    auto usb = newWatcher();
    // The FAT32 type in this line is what leads to the extra mount option and to the "as FAT32" of
    // the log message below.
    fakes.program("fdisk", device("sdb") + "1   2048 30000000 29997953 14.3G c W95 FAT32 (LBA)\n");
    plug("sdb");
    plug("sdb1");
    vtest::OutputTap tap;
    usb->detectDevicePlugsOnce();
    ASSERT_EQ(fakes.calls("mount").size(), 1u);
    EXPECT_EQ(fakes.calls("mount")[0].args,
              (Strings{"-o", "iocharset=utf8,nosuid,nodev,noexec", device("sdb1"), mountPoint("sdb1")}));
    EXPECT_TRUE(fs::is_directory(mountPoint("sdb1")));
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdb1"));
    // Not taken from the fdisk line: the test of pulled devices sets no such line and finds the
    // same size.
    EXPECT_EQ(stored(backupStorageSizeKey), "15000000");
    // Kept in the table too, for the transactions of another process start.
    EXPECT_EQ(vesk::props::New(common.db)->StringEx(backupStorageKey, ""), mountPoint("sdb1"));
    // Waiting first also guards the index below, which would be out of range with no request
    // recorded.
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(push.requests()[0].path, "/broadcast");
    EXPECT_EQ(broadcasts(), Strings{"kelm_appliance_backup_restore_enabled"});
    EXPECT_EQ(lcd.lines(), (std::vector<vtest::LcdLine>{{"info", "Backup device is ready", lcdCyan}}));
    EXPECT_TRUE(tap.waitFor("Mounted the device 'sdb1' to '" + mountPoint("sdb1") + "' as FAT32"));
    EXPECT_TRUE(clock->pauses().empty());
}

TEST_F(OnePollTest, ADeviceMountedElsewhereIsMovedToItsMountPoint) {
    auto usb = newWatcher();
    // A line in the shape of df's output: device, size, used, available, percentage and mount
    // point. It makes sdb1 look mounted at /media/stick before the watcher meets it.
    vtest::writeFile(fakes.dir() / "mounted", device("sdb1") + " 15000000 100 14999900 1% /media/stick\n");
    plug("sdb1");
    usb->detectDevicePlugsOnce();
    // More than one umount may be recorded, because a mount also clears its own mount point; only
    // the first has to be the one for the old place.
    ASSERT_GE(fakes.calls("umount").size(), 1u);
    EXPECT_EQ(fakes.calls("umount")[0].args, Strings{"/media/stick"});
    EXPECT_EQ(clock->pauses(), std::vector<vesk::Clock::duration>{1s});
    EXPECT_EQ(mounts(), Strings{mountPoint("sdb1")});
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdb1"));
}

TEST_F(OnePollTest, AResetDeviceResetsTheApplianceAndIsNoBackupDevice) {
    auto usb = newWatcher();
    // Values of an earlier backup device, so that the checks below can tell "left alone" from
    // "never set".
    common.props->SetString(backupStorageKey, "/earlier").SetInt64(backupStorageSizeKey, 7).Flush();
    // The marker has to lie in the mount point before the poll, as the fake mount brings no
    // contents of its own. A folder of that name is enough, although the log message speaks of a
    // file.
    fs::create_directories(fs::path(mountPoint("sdb1")) / "Reset Teskora Torv");
    plug("sdb1");
    vtest::OutputTap tap;
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(tap.waitFor("Detected the file 'Reset Teskora Torv'. Start the factory resetting..."));
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(broadcasts(), Strings{"kelm_appliance_reset"});
    EXPECT_EQ(stored(backupStorageKey), "/earlier");
    EXPECT_EQ(stored(backupStorageSizeKey), "7");
    // Found mounted from then on: nothing more happens.
    usb->detectDevicePlugsOnce();
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(mounts().size(), 1u);
    EXPECT_EQ(push.requests().size(), 1u);
}

TEST_F(OnePollTest, PulledDevicesAreUnmountedAndOnlyTheBackupDeviceIsReleased) {
    auto usb = newWatcher();
    plug("sdb1");
    usb->detectDevicePlugsOnce();
    // Attached in a later poll than sdb1, so sdc1 takes over as the backup device while sdb1 stays
    // mounted.
    plug("sdc1");
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdc1"));
    ASSERT_TRUE(push.waitForRequests(2));
    vtest::OutputTap tap;

    unplug("sdb1");
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(fakes.calls("umount").back().args, Strings{mountPoint("sdb1")});
    EXPECT_FALSE(fs::exists(mountPoint("sdb1")));
    // Pulling sdb1 touches neither the key nor the number of broadcasts, since it was no longer
    // the backup device.
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdc1"));
    EXPECT_EQ(push.requests().size(), 2u);
    EXPECT_TRUE(tap.waitFor("Unmounted the device 'sdb1' from '" + mountPoint("sdb1") + "'"));

    unplug("sdc1");
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(fakes.calls("umount").back().args, Strings{mountPoint("sdc1")});
    EXPECT_FALSE(fs::exists(mountPoint("sdc1")));
    EXPECT_EQ(stored(backupStorageKey), "");
    // Releasing empties the path only; the size of the last backup device stays stored.
    EXPECT_EQ(stored(backupStorageSizeKey), "15000000");
    ASSERT_TRUE(push.waitForRequests(3));
    EXPECT_EQ(broadcasts(), (Strings{"kelm_appliance_backup_restore_enabled", "kelm_appliance_backup_restore_enabled",
                                     "kelm_appliance_backup_restore_disabled"}));
    EXPECT_EQ(lcd.lines().back(), (vtest::LcdLine{"info", "Backup device released", lcdCyan}));
    EXPECT_TRUE(usb->devices.empty());
    // A name that is no longer in `devices` is answered with false.
    EXPECT_FALSE(usb->removeDevice("sdc1"));
}

TEST_F(OnePollTest, FailedMountsAndUnreadableRootsAreTriedAgainNextPoll) {
    auto usb = newWatcher();
    plug("sdb1");
    // Every mount now ends with status 32, which mount uses for a failed mount.
    fakes.program("mount", "", 32);
    vtest::OutputTap tap;
    usb->detectDevicePlugsOnce();
    EXPECT_TRUE(tap.waitFor("Failed to mount a device 'sdb1'. "));
    EXPECT_TRUE(tap.waitFor("The device sdb1 has been detected its newly plugin, but failed to attach it"));
    // Staying out of `devices` is what makes the next poll treat the partition as new and try
    // again.
    EXPECT_TRUE(usb->devices.empty());
    EXPECT_EQ(stored(backupStorageKey), "(none)");

    // Mounted, but its root cannot be read: unmounted again, left detached.
    fakes.program("mount", "");
    fakes.hook("mount", vtest::fakeMountHook);
    vtest::writeFile(fakes.dir() / "break", "");
    usb->detectDevicePlugsOnce();
    EXPECT_TRUE(tap.waitFor("Can't use the device 'sdb1' mounted at '" + mountPoint("sdb1") + "'"));
    EXPECT_EQ(fakes.calls("umount").back().args, Strings{mountPoint("sdb1")});
    EXPECT_TRUE(usb->devices.empty());
    EXPECT_EQ(stored(backupStorageKey), "(none)");

    fs::remove(fakes.dir() / "break");
    // Whatever stands at the mount point goes as well, so the third poll starts afresh. fs::remove
    // does not throw if nothing is there.
    fs::remove(mountPoint("sdb1"));
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(usb->devices.at("sdb1"), mountPoint("sdb1"));
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdb1"));
    ASSERT_TRUE(push.waitForRequests(1));
}

TEST_F(OnePollTest, ALinkOnTheWayToTheMountPointIsNeverMountedOver) {
    vtest::TempDir elsewhere;
    // The parent of all mount points now leads out of the storage folder. Mounting through it
    // would cover a folder elsewhere, so the watcher must refuse, and must not create the mount
    // point through the link either.
    fs::create_directory_symlink(elsewhere.path(), storage / ".backup_restore");
    auto usb = newWatcher();
    plug("sdb1");
    usb->detectDevicePlugsOnce();
    EXPECT_TRUE(fakes.calls("mount").empty());
    EXPECT_TRUE(usb->devices.empty());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A missing folder is an error only while the watcher is being made; once it runs, the same
// condition is just logged, as the next test shows.
TEST_F(WatcherTest, AnUnreadableDeviceFolderIsRaisedWhenTheWatcherIsMade) {
    fs::remove_all(dev);
    EXPECT_THROW(newWatcher(), vesk::Failure);
}

TEST_F(WatcherTest, TheTaskOutlivesAFailingListingAndStops) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 4, 1, 9));
    vesk::ScopedClock scoped(clock);
    auto usb = newWatcher();
    // Removed only after the watcher exists, since making one without the folder throws.
    fs::remove_all(dev);
    vtest::OutputTap tap;
    usb->start();
    // The first sleep means that the first poll is over, failed listing included.
    ASSERT_TRUE(clock->waitForSleepCalls(1));
    EXPECT_TRUE(tap.waitFor("Can't list the devices in '" + dev.string() + "'"));

    fs::create_directories(dev);
    plug("sdb1");
    // Enough to end the first sleep. The second sleep call then shows that the same task has
    // polled again and has dealt with sdb1.
    clock->advance(300ms);
    ASSERT_TRUE(clock->waitForSleepCalls(2));
    EXPECT_EQ(mounts(), Strings{mountPoint("sdb1")});
    usb->stop();
    EXPECT_EQ(stored(backupStorageKey), mountPoint("sdb1"));
    ASSERT_TRUE(push.waitForRequests(1));
}

}  // namespace
}  // namespace vorn
