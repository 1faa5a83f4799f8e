/*
 * Runs the appliance's start and the new-disk preparation against faked disk programs, a temporary
 * storage root and a test database, so no real disk is touched. A test first chooses what the
 * fakes print or how they exit, then runs the start, and afterwards compares four traces: the
 * flags in the database table, the recorded program calls, the recorded screen lines and the
 * tapped log. The first fixture goes through initKelmAppliance and must join the task that it may
 * hand back before looking at that task's results. The second fixture calls initForNewHarddisk
 * directly on a folder of its own, because that step empties its mount point.
 */
#include "vornserver/appliance/kelmApplianceStart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fakebin.h"
#include "testing/lcdRecorder.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/database/mysqlx.h"
#include "vesk/props/props.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/core/common.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using vtest::LcdLine;

// The partitioning script is written into the working folder: a fresh one.
class InTempWorkingDir {
public:
    // The old folder is read in the initializer list, before the body changes it. The working
    // folder belongs to the whole process, so everything in the test sees the change.
    InTempWorkingDir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
    // The body runs before the members are destroyed, so the process has left the temporary folder
    // by the time dir_ goes.
    ~InTempWorkingDir() { fs::current_path(old_); }

private:
    vtest::TempDir dir_;
    fs::path old_;
};

// The three stored settings as one value, so that a single EXPECT_EQ compares them and prints them
// all on a mismatch. An optional keeps a missing row ("absent") apart from a row holding the empty
// string ('').
struct flags {
    std::optional<std::string> preparing, notReady, backupStorage;
    friend bool operator==(const flags&, const flags&) = default;
    friend std::ostream& operator<<(std::ostream& out, const flags& f) {
        auto show = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("absent"); };
        return out << "preparing " << show(f.preparing) << ", not ready " << show(f.notReady) << ", backup storage "
                   << show(f.backupStorage);
    }
};

// The appliance's start on a temporary storage root, its settings store on
// the test database, the fakes of the disk programs, the screen recorder and
// the log tapped.
class KelmApplianceStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // The start reads its settings from the global `common`; both parts changed here are
        // copied first so that TearDown can put them back for the next test.
        savedInfo_ = common.VornServerInfo;
        savedProps_ = common.props;
        config::vornServer& info = common.VornServerInfo;
        info.ServerInfo.KelmApplianceMode = true;
        info.ServerInfo.ServicePath = (top.path() / "storage/teskora/T1").string();
        info.ServersideEncryption.TempPath = (top.path() / "storage/temp").string();
        info.Imaging.Enable = false;
        common.kelmApplianceSharedFolder = ".shared";
        common.props = vesk::props::New(common.db);
        common.props->Reset();
        // Left over from a start before: every one is set anew.
        common.props->SetBool("kelm_appliance_preparing_harddisk", true)
            .SetBool("kelm_appliance_storage_not_ready", true)
            .SetString("kelm_appliance_backup_restore_storage", "/dev/sdz1")
            .Flush();
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, tables::pendingBackup.name,
                                                    tables::pendingBackup.definitions)
                         .err);
        // Rows of earlier tests would otherwise be the first ones read by the test that logs a
        // file action and checks the row.
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        // By default nothing is mounted and no disk is found; a test that needs a disk gives these
        // programs other output before it runs the start.
        fakes.program("df", "");
        fakes.program("blkid", "");
        fakes.hook("blkid", "");
    }
    void TearDown() override {
        // Tasks are joined before the globals are restored: the new-disk task writes its flags
        // through common.props and must not meet the swap halfway.
        stopTasks();
        common.VornServerInfo = savedInfo_;
        common.props = savedProps_;
    }

    void stopTasks() {
        // All are asked to stop before the first join, so they wind down side by side instead of
        // one after another.
        for (std::jthread& t : tasks) t.request_stop();
        tasks.clear();  // joins
    }
    // Lets the new-disk task run to its end (a jthread dropped would ask it to stop).
    void finishTasks() {
        for (std::jthread& t : tasks) t.join();
        // Joined threads are no longer joinable, so dropping them here neither asks for a stop nor
        // waits.
        tasks.clear();
    }

    std::string servicePath() const { return common.VornServerInfo.ServerInfo.ServicePath; }
    // This is the first component of the whole path, not the "storage" folder below `top`. With
    // `top` at /tmp/x the service path is /tmp/x/storage/teskora/T1 and the mount point is /tmp.
    // Only the faked mount ever gets it here; nothing in this fixture may empty it.
    std::string mountpoint() const { return storageMountPoint(servicePath()); }

    // The flags as stored in the table (what a flush wrote).
    static flags stored() {
        // Queries the table directly instead of asking common.props, so a value that was set but
        // not flushed does not count as stored.
        auto value = [](const std::string& name) -> std::optional<std::string> {
            auto [rows, err] = common.db.Query("select value from global_props where name = ?", name);
            EXPECT_FALSE(err) << err.text();
            if (!rows.Next()) return std::nullopt;
            return rows.StringAt(0);
        };
        return {value("kelm_appliance_preparing_harddisk"), value("kelm_appliance_storage_not_ready"),
                value("kelm_appliance_backup_restore_storage")};
    }
    // The expected backup storage is the empty string, not an absent row: the start empties the
    // setting that SetUp filled.
    static flags want(bool preparing, bool notReady) {
        return {preparing ? "true" : "false", notReady ? "true" : "false", ""};
    }

    size_t calls(const std::string& name) const { return fakes.calls(name).size(); }

    std::vector<std::string> shown() {
        std::vector<std::string> out;
        // Field and text are joined by one space even when the text is empty, which is why a bare
        // stopBlink appears as "stopBlink " in the expectations.
        for (const LcdLine& l : screen.lines()) out.push_back(l.field + " " + l.text);
        return out;
    }
    bool foldersMade() const {
        return fs::is_directory(servicePath() + "/.shared") && fs::is_directory(top.path() / "storage/temp");
    }

    vtest::TempDir top;
    vtest::FakeBin fakes;
    InTempWorkingDir wd;
    vtest::ScopedLcdRecorder screen;
    vtest::OutputTap tap;
    // Filled by initKelmAppliance. A test that checks what the task did calls finishTasks first;
    // whatever is left over is stopped by TearDown.
    std::vector<std::jthread> tasks;

private:
    config::vornServer savedInfo_;
    std::shared_ptr<vesk::props::Props> savedProps_;
};

TEST(StorageMountPoint, TheFirstComponentOfTheServicePath) {
    // The search for "/" starts after the first character, so the leading slash of "/storage/T1"
    // does not end the result at once. Without a later slash the path comes back whole, which
    // covers "", "/" and "/data"; a relative path gives its first component.
    const std::pair<std::string, std::string> cases[] = {
        {"/storage/teskora/T1", "/storage"}, {"/data", "/data"}, {"/storage/", "/storage"},
        {"", ""},                            {"/", "/"},         {"storage/T1", "storage"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(storageMountPoint(path), want) << path;
}

TEST_F(KelmApplianceStartTest, TheDataDiskOnItsMountPoint) {
    // The data disk is recognised by the last column, the mount point; the system disk on "/"
    // stands in front of it and must not be taken for it.
    fakes.program("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sda2 234G 59G 164G 27% /\n/dev/sdb1 1T 1G 1T 1% " +
                            mountpoint() + "\n");
    // The watcher comes back unstarted, the devices present now its built-in ones.
    vtest::TempDir dev;
    for (const char* name : {"sda", "sda1", "tty0"}) vtest::writeFile(dev / name, "");
    // The watcher lists this temporary folder instead of /dev. Of the three entries "tty0" does
    // not begin with "sd", so only the disk and its partition become built-in.
    auto usb = initKelmAppliance(tasks, {.dev = dev.path().string()});
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->builtinDevices, (std::set<std::string>{"sda", "sda1"}));
    EXPECT_TRUE(usb->devices.empty());
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(fakes.calls("df").at(0).args, Args{"-h"});
    // The counts are unsigned, so a sum of zero proves that each of the programs was left alone.
    EXPECT_EQ(calls("blkid") + calls("fdisk") + calls("sudo") + calls("mount") + calls("mkfs.ext3"), 0u);
    EXPECT_EQ(stored(), want(false, false));
    EXPECT_TRUE(foldersMade());
    EXPECT_EQ(shown(), Args{"info Ready to service."});
    EXPECT_EQ(screen.lines().back().fg, lcdGreen);
}

// A system disk on "/" is no data disk: the search runs, finds none, and the
// new-disk task finds no blank disk either.
TEST_F(KelmApplianceStartTest, OnlyTheSystemDiskMountedAndNoDiskToPrepare) {
    fakes.program("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sda1 234G 59G 164G 27% /\n");
    fakes.program("fdisk", "");
    initKelmAppliance(tasks);
    // Fatal on purpose: without exactly one task, the checks below would look at results that
    // nobody produced.
    ASSERT_EQ(tasks.size(), 1u);
    finishTasks();
    EXPECT_EQ(calls("blkid"), 1u);
    EXPECT_EQ(fakes.calls("fdisk").at(0).args, Args{"-l"});
    EXPECT_EQ(calls("mkfs.ext3") + calls("reboot") + calls("mount"), 0u);
    EXPECT_EQ(stored(), want(false, true));
    EXPECT_TRUE(foldersMade());
    const Args lines = shown();
    // Three lines are needed before the check below may index the one before the last.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "blink Formatting Disk...");
    EXPECT_EQ(screen.lines()[0].fg, lcdRed);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info Ready to service."), lines.end());
    // The start and the new-disk task write to the screen from two threads, so "Ready to service."
    // may come before or after the task's last line. When it is last, the line before it has to be
    // the task's; otherwise the last line itself. For [blink, not ready, ready] the index is 3 - 2
    // = 1, the "not ready" line.
    EXPECT_EQ(lines.back() == "info Ready to service." ? lines[lines.size() - 2] : lines.back(),
              "info Storage is not ready!");
    const std::string log = tap.text();
    EXPECT_NE(log.find("Detected the mountpoint '" + mountpoint() +
                       "' doesn't mounted, so we try to find the unmounted disk"),
              std::string::npos);
    EXPECT_NE(log.find("We can't find the unmounted disk, so we try to formatting a new disk if it possible"),
              std::string::npos);
    EXPECT_NE(log.find("New hard disk detected. Try to partitioning and formatting it"), std::string::npos);
    EXPECT_NE(log.find("Partitioning and formatting has been failed for the new hard disk. There is no new disk can "
                       "be formatted"),
              std::string::npos);
}

TEST_F(KelmApplianceStartTest, TwoUnmountedDisksTheFirstIsMounted) {
    // Three devices are listed, but /dev/sr0 lacks the "/dev/sd" prefix; the two recorded fdisk
    // calls below show that it is not examined.
    fakes.program("blkid", "/dev/sdb1: UUID=\"1\" TYPE=\"ext3\"\n/dev/sdc1: UUID=\"2\" TYPE=\"ext3\"\n"
                           "/dev/sr0: TYPE=\"iso9660\"\n");
    fakes.program("sudo", "Disk /dev/sdb1: 1 TiB\n");  // no partition table on either
    fakes.program("fdisk", "");
    // A failing umount does not hold up the start: this one exits with 32 and the mount is still
    // expected to follow.
    fakes.program("umount", "", 32);
    fakes.program("mount", "");
    initKelmAppliance(tasks);
    EXPECT_TRUE(tasks.empty());
    auto sudo = fakes.calls("sudo");
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo[0].args, (Args{"fdisk", "-l", "/dev/sdb1"}));
    EXPECT_EQ(sudo[1].args, (Args{"fdisk", "-l", "/dev/sdc1"}));
    auto mount = fakes.calls("mount");
    // Both disks are examined but only the first is mounted; a second mount on the same folder
    // would hide it.
    ASSERT_EQ(mount.size(), 1u);
    EXPECT_EQ(mount[0].args, (Args{"/dev/sdb1", mountpoint()}));
    EXPECT_EQ(stored(), want(false, false));
    EXPECT_TRUE(foldersMade());
    EXPECT_EQ(shown(), Args{"info Ready to service."});
    const std::string log = tap.text();
    const size_t found = log.find("Found the unmounted disks as follow");
    const size_t first = log.find("\t/dev/sdb1 seems an unmounted disk");
    const size_t second = log.find("\t/dev/sdc1 seems an unmounted disk");
    const size_t trying = log.find("Now we try to mount the disk '/dev/sdb1'");
    // `first` needs no check of its own: were it npos, the largest size_t, the comparison first <
    // second below would fail.
    ASSERT_NE(found, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    ASSERT_NE(trying, std::string::npos) << log;
    EXPECT_LT(found, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, trying);
}

// A disk with data that does not mount is never formatted: the preparation
// takes only a blank disk, and this one has a partition table.
TEST_F(KelmApplianceStartTest, AFoundDiskThatFailsToMountIsNeverFormatted) {
    fakes.program("blkid", "/dev/sdb: UUID=\"1\" TYPE=\"ext3\"\n");
    fakes.program("sudo", "");
    fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
    fakes.program("mount", "mount: wrong fs type", 32);
    // The hook is a shell fragment. Called with -p it reports a "dos" partition table for whatever
    // device is named and exits; any other call passes the test and goes on to the canned listing
    // above. No disk therefore counts as blank.
    fakes.hook("blkid", "[ \"$1\" = -p ] && { echo \"$2: PTTYPE=\\\"dos\\\"\"; exit 0; }");
    // The start ends early without a watcher, yet it has already handed over the preparation task,
    // which must be joined before the flags are checked.
    EXPECT_FALSE(initKelmAppliance(tasks)) << "no watcher without the storage";
    ASSERT_EQ(tasks.size(), 1u);
    finishTasks();
    EXPECT_EQ(calls("mount"), 1u);
    EXPECT_EQ(calls("mkfs.ext3") + calls("reboot"), 0u);
    EXPECT_EQ(stored(), want(false, true)) << "the backup storage was emptied at first only";
    EXPECT_FALSE(fs::exists(servicePath() + "/.shared"));
    EXPECT_EQ(shown(), (Args{"blink Formatting Disk...", "info Storage is not ready!"}));
    // The change log records file actions all the same.
    kelmApplianceLogging("/a.txt", kelmApplianceLogFileCreated);
    auto [rows, err] = common.db.Query("select path, kind from pending_backup");
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.StringAt(0), "/a.txt");
    // The kind of a file action is stored as a number; a created file is 1.
    EXPECT_EQ(rows.Int64At(1), 1);
}

TEST_F(KelmApplianceStartTest, WithImagingNoDiskCommandRuns) {
    // With imaging on, the whole disk step is skipped, even the df query, and the storage counts
    // as ready. The folders are still made, and the last screen line is the login one instead of
    // "Ready to service."
    common.VornServerInfo.Imaging.Enable = true;
    initKelmAppliance(tasks);
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(calls("df") + calls("blkid") + calls("fdisk") + calls("sudo") + calls("mount"), 0u);
    EXPECT_EQ(stored(), want(false, false));
    EXPECT_TRUE(foldersMade());
    EXPECT_EQ(shown(), Args{"info Waiting a someone login"});
    EXPECT_EQ(screen.lines().back().fg, lcdMagenta);
}

TEST_F(KelmApplianceStartTest, AFolderThatCannotBeMadeIsLoggedAndTheStartGoesOn) {
    fakes.program("df", "/dev/sdb1 1T 1G 1T 1% " + mountpoint() + "\n");
    // "plain" is a regular file, so a folder below it cannot be made whatever rights the test runs
    // with. The shared folder lies elsewhere and must still appear.
    vtest::writeFile(top.path() / "plain", "a file");
    common.VornServerInfo.ServersideEncryption.TempPath = (top.path() / "plain/temp").string();
    initKelmAppliance(tasks);
    EXPECT_TRUE(fs::is_directory(servicePath() + "/.shared"));
    const std::string log = tap.text();
    EXPECT_NE(log.find("Can't create the folder '" + (top.path() / "plain/temp").string() + "'. "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(". You should create the storage path '" + servicePath() +
                       "' manually and set current user has permission of it if you test the Kelm Appliance in the "
                       "desktop machine."),
              std::string::npos)
        << log;
    EXPECT_EQ(shown(), Args{"info Ready to service."});
}

// A service path whose mount point is none or the root gets no disk step.
TEST_F(KelmApplianceStartTest, NoMountPointNoDiskStep) {
    for (const char* path : {"", "/"}) {
        SCOPED_TRACE(std::string("'") + path + "'");
        // A recorder for each pass, so that the single line expected below is not counted together
        // with the line of the pass before.
        vtest::ScopedLcdRecorder own;
        common.VornServerInfo.ServerInfo.ServicePath = path;
        initKelmAppliance(tasks);
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(calls("df") + calls("blkid") + calls("fdisk") + calls("mount"), 0u);
        EXPECT_EQ(stored(), want(false, true));
        ASSERT_EQ(own.lines().size(), 1u);
        EXPECT_EQ(own.lines()[0], (LcdLine{"info", "Storage is not ready!", lcdRed}));
        EXPECT_NE(tap.text().find(std::string("The storage mount point '") + path + "' of the service path '" + path +
                                  "' can't hold a data disk"),
                  std::string::npos);
    }
    // With an empty service path a shared folder would have landed in the working folder.
    EXPECT_FALSE(fs::exists(".shared"));
}

// The new-disk task on a mount point of its own (never one of the machine).
class NewHarddiskTest : public KelmApplianceStartTest {
protected:
    void SetUp() override {
        // The base goes first: it saves the globals and sets its own service path, which is then
        // replaced by one below `mnt`.
        KelmApplianceStartTest::SetUp();
        mnt = (top.path() / "mnt").string();
        common.VornServerInfo.ServerInfo.ServicePath = mnt + "/teskora/T1";
        // Leftovers for the renewal to remove: a folder with a file, and a link to a folder
        // outside whose file has to survive.
        fs::create_directories(mnt + "/old");
        vtest::writeFile(mnt + "/old/file", "left from before");
        fs::create_directories(top.path() / "outside");
        vtest::writeFile(top.path() / "outside/keep", "not on the disk");
        fs::create_symlink(top.path() / "outside", mnt + "/link");
        // fdisk lists /dev/sdc without a table, and blkid finds nothing on it.
        fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
        fakes.program("df", vtest::cannedOutput("df.txt"));
        fakes.program("mkfs.ext3", "");
        // The device is the second argument, after the option. Exit status 2 marks /dev/sdc as
        // blank; every other disk shows a partition table, so /dev/sdc is the only one that may be
        // formatted.
        fakes.hook("blkid", "[ \"$2\" = /dev/sdc ] && exit 2; echo \"$2: PTTYPE=\\\"dos\\\"\"");
        fakes.program("umount", "", 32);
        fakes.program("mount", "");
        fakes.program("reboot", "");
        // Only this flag is lowered. The "not ready" flag is still true from the base, so the
        // "false" expected after a good run has to come from the task itself.
        common.props->SetBool("kelm_appliance_preparing_harddisk", false).Flush();
    }

    // A default stop_token has no stop state, so no stop can ever be asked, and the preparation
    // runs to its end on the calling thread.
    void prepare() { initForNewHarddisk(std::stop_token{}, "/dev/sd", mnt); }

    std::string mnt;
};

TEST_F(NewHarddiskTest, AReadyDiskIsMountedAndTheMachineReboots) {
    prepare();
    EXPECT_EQ(fakes.calls("mkfs.ext3").at(0).args, Args{"/dev/sdc1"});
    auto mount = fakes.calls("mount");
    ASSERT_EQ(mount.size(), 1u);
    EXPECT_EQ(mount[0].args, (Args{"/dev/sdc1", mnt}));
    auto reboot = fakes.calls("reboot");
    ASSERT_EQ(reboot.size(), 1u);
    EXPECT_EQ(reboot[0].args, Args{});
    // The mount point was emptied, the link removed as a link.
    EXPECT_FALSE(fs::exists(mnt + "/old"));
    // symlink_status looks at the entry itself. A plain exists would follow the link and say false
    // for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mnt + "/link")));
    EXPECT_EQ(vtest::readFile(top.path() / "outside/keep"), "not on the disk");
    // The renewal wiped the folders below the mount point, so the service path must have been made
    // again afterwards.
    EXPECT_TRUE(fs::is_directory(mnt + "/teskora/T1"));
    EXPECT_EQ(stored().preparing, "false");
    EXPECT_EQ(stored().notReady, "false");
    EXPECT_EQ(shown(), (Args{"stopBlink ", "info Rebooting..."}));
    EXPECT_EQ(screen.lines().back().fg, lcdBlue);
    const std::string log = tap.text();
    EXPECT_NE(log.find("The new device /dev/sdc1 has been created a partition and formatted"), std::string::npos);
    EXPECT_NE(log.find("The new device /dev/sdc1 has been mounted as " + mnt), std::string::npos);
}

TEST_F(NewHarddiskTest, Failures) {
    struct Case {
        const char* name;
        std::function<void(vtest::FakeBin&)> setup;
        std::string line;
        std::string logged;
    };
    // Each case spoils one program on top of a working set. An exit status of 0 from blkid, even
    // without output, means "not blank", so no disk is left to format. A failed mount comes after
    // the formatting and has a screen line of its own.
    const Case cases[] = {
        {"formatting fails", [](vtest::FakeBin& f) { f.program("mkfs.ext3", "", 1); }, "info Storage is not ready!",
         "Partitioning and formatting has been failed for the new hard disk. Can't format device '/dev/sdc1': exit "
         "status 1"},
        {"no blank disk", [](vtest::FakeBin& f) { f.hook("blkid", "exit 0"); }, "info Storage is not ready!",
         "Partitioning and formatting has been failed for the new hard disk. There is no new disk can be formatted"},
        {"the mount fails", [](vtest::FakeBin& f) { f.program("mount", "", 32); }, "info New disk couldn't ready!",
         "Mount the new hard disk has been failed. exit status 32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for each case, so that neither a spoiled program nor the recorded calls carry
        // over to the next one.
        vtest::FakeBin own;
        own.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
        own.program("df", vtest::cannedOutput("df.txt"));
        own.program("mkfs.ext3", "");
        own.hook("blkid", "[ \"$2\" = /dev/sdc ] && exit 2; echo \"$2: PTTYPE=\\\"dos\\\"\"");
        own.program("umount", "");
        own.program("mount", "");
        own.program("reboot", "");
        // Runs last, so that its program replaces the working one set above.
        c.setup(own);
        vtest::ScopedLcdRecorder lcd;
        prepare();
        EXPECT_EQ(stored().preparing, "false");
        EXPECT_EQ(stored().notReady, "true");
        ASSERT_EQ(lcd.lines().size(), 1u);
        EXPECT_EQ(lcd.lines()[0].field + " " + lcd.lines()[0].text, c.line);
        EXPECT_EQ(lcd.lines()[0].fg, lcdRed);
        EXPECT_TRUE(own.calls("reboot").empty());
        EXPECT_NE(tap.text().find(c.logged), std::string::npos) << tap.text();
    }
}

TEST_F(NewHarddiskTest, AFailedRebootIsLogged) {
    fakes.program("reboot", "", 1);
    prepare();
    // The reboot is tried once and not repeated; its failure ends up in the log.
    EXPECT_EQ(calls("reboot"), 1u);
    EXPECT_NE(tap.text().find("Can't reboot the system. exit status 1"), std::string::npos);
}

TEST_F(NewHarddiskTest, AStoppedTaskEndsBeforeItsNextStep) {
    std::stop_source stop;
    // The stop is asked before the call, so the task has to notice it ahead of its first step: no
    // disk is listed and the old content stays.
    stop.request_stop();
    initForNewHarddisk(stop.get_token(), "/dev/sd", mnt);
    EXPECT_EQ(calls("fdisk") + calls("mkfs.ext3") + calls("reboot"), 0u);
    EXPECT_TRUE(fs::exists(mnt + "/old/file"));
}

TEST_F(NewHarddiskTest, TheMountPointIsRenewedOnlyWhereThatIsSafe) {
    const std::string target = (top.path() / "outside").string();
    const std::string link = (top.path() / "linked").string();
    fs::create_symlink(target, link);
    // An Error that tests true means refusal. /proc is in the list because it is a mount itself,
    // and `link` because its target is a folder that must keep its file.
    for (const std::string& refused : {std::string("/"), std::string(""), std::string("relative/mnt"), link,
                                      std::string("/proc")}) {
        vesk::Error err = renewMountPoint(refused);
        EXPECT_TRUE(err) << refused;
        EXPECT_NE(err.text().find("Can't renew the mount point '" + refused + "'"), std::string::npos) << err.text();
    }
    EXPECT_EQ(vtest::readFile(target + "/keep"), "not on the disk");
    EXPECT_FALSE(renewMountPoint(mnt));
    EXPECT_TRUE(fs::is_directory(mnt));
    EXPECT_TRUE(fs::is_empty(mnt));
    // The folder is made with 0766, but the process umask takes bits away: with 022 it becomes
    // 0744. Only the owner's bits are compared, as those hold under the usual masks.
    EXPECT_EQ(fs::status(mnt).permissions() & fs::perms::owner_all, fs::perms::owner_all);
    // A mount point that does not exist yet is no error; it is simply made.
    const std::string fresh = (top.path() / "fresh").string();
    EXPECT_FALSE(renewMountPoint(fresh));
    EXPECT_TRUE(fs::is_directory(fresh));
}

}  // namespace
}  // namespace vorn
