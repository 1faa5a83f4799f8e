/*
 * Exercises the appliance's backup, status, restore and factory reset transactions inside the test
 * process, together with the device watcher and the reset function behind them. The fixture points
 * the global settings at a temporary storage root with a recorded backup device and replaces the
 * system programs, push server and screen with recorders and fakes. Requests run directly on
 * session objects; a backup goes on after its answer, so tests wait for it before they look at the
 * copied files and broadcasts. Settings, flags and tables are shared by the whole process, which
 * is why the set-up and tear-down save, reset and restore them around each test.
 */
#include "vornserver/appliancebackup/globalFactoryReset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/outputTap.h"
#include "testing/pauseClock.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vesk/props/props.h"
#include "vornserver/appliance/kelmApplianceBackup.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/appliance/kelmApplianceUSB.h"
#include "vornserver/appliancebackup/trKelmApplianceBackup.h"
#include "vornserver/appliancebackup/trKelmApplianceBackupStatus.h"
#include "vornserver/appliancebackup/trKelmApplianceReset.h"
#include "vornserver/appliancebackup/trKelmApplianceRestore.h"
#include "vornserver/applianceusers/applianceAnswer_testing.h"
#include "vornserver/core/common.h"
#include "vornserver/imaging/imagingCommon.h"
#include "vornserver/protocol/session.h"
#include "vornserver/schema/schema.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A connection in the table of live sessions while it exists.
struct liveSession : session {
    // Releasing on destruction takes the session out of the table even when a failed assertion
    // leaves the test early.
    ~liveSession() { Release(); }
};

using namespace appliancetest;

// The small appliance on a temporary storage root with imaging on, its
// tables in place and full, a backup device recorded, the recorder as the
// push server and the screen recorder.
class ApplianceBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // The tests change these globals freely, and the reset clears the settings and the key, so
        // the former values are kept for TearDown.
        savedInfo_ = common.VornServerInfo;
        savedProps_ = common.props;
        savedKey_ = common.fileEncryptKey.get();
        config::vornServer& info = common.VornServerInfo;
        info.ServerInfo.KelmApplianceMode = true;
        info.ServerInfo.ServicePath = storage.string();
        info.Imaging.Enable = true;
        info.Imaging.IncomingPath = (top / "in").string();
        info.ImagingJournaling.Path = (top / "journal").string();
        // The thumbnail folder lies inside the journal folder. The reset therefore has to treat it
        // apart from the other entries there, which the reset tests check.
        info.ImagingJournaling.ThumbnailPath = (top / "journal" / "thumbnail").string();
        info.PushInfo.ServerAddress = "127.0.0.1";
        info.PushInfo.Port = push.port();
        info.PushInfo.Domain = "KELM";
        fs::create_directories(top / "in");
        fs::create_directories(device);
        fs::create_directories(storage / ".shared");
        // The process's own ids stand in for the FTP user's, so no such account is needed on the
        // machine running the tests.
        useFtpUserLookup([] { return vesk::Result<ftpIds>{{::getuid(), ::getgid()}, {}}; });
        bin.fuserFree();
        // The backup device is mounted where the watcher records it.
        bin.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 15000000 100 14999900 1% " +
                              device.string() + "\n");
        admin = std::make_unique<vtest::AdminTables>(common.db);
        // Has to come before the settings object is made, since that works on the global_props
        // table.
        ASSERT_TRUE(checkMissingTables());
        common.props = vesk::props::New(common.db);
        common.props->Reset();
        // The device's path and size are entered by hand, as if the watcher had recorded a plugged
        // stick. That makes two rows in global_props, a number the reset tests count on.
        common.props->SetString(backupStorageKey, device.string()).SetInt64(backupStorageSizeKey, 15000000).Flush();
        // These flags outlive a test, so a result left by an earlier one would otherwise show up
        // in the status.
        common.kelmApplianceBackingup = false;
        common.kelmApplianceBackupLastResult = false;
        common.kelmApplianceBackupLastError.set("");
    }
    void TearDown() override {
        // A run still going uses the settings and folders, so it has to end before anything is put
        // back.
        waitKelmApplianceBackups();
        // Brings back tables that a test renamed away. For tables still in place the rename fails,
        // which is expected, so the result is dropped.
        for (const char* table : {"global_props", "user_info", "pending_backup", "imaging_journaling",
                                  "imaging_journaling_master"}) {
            (void)common.db.Exec(std::string("rename table ") + table + "_away to " + table);
        }
        stopImagingMonitoring();
        useFtpUserLookup(nullptr);
        common.VornServerInfo = savedInfo_;
        common.props = savedProps_;
        common.fileEncryptKey.set(savedKey_);
        common.kelmApplianceBackingup = false;
    }


    static answer backup(session& s, bool full) {
        trKelmApplianceBackup t;
        return run(t, s, "KABK", {vtest::flag(full)});
    }
    struct status {
        answer head;
        int16_t status = 0;
        std::string lastResult, lastError;
    };
    // The transaction leaves its answer fields in its own members. They are read after run, which
    // also gives the answer head.
    static status backupStatus(session& s) {
        trKelmApplianceBackupStatus t;
        status got{run(t, s, "KABS", {})};
        got.status = t.status.v;
        got.lastResult = t.lastResult.v;
        got.lastError = t.lastErrorMessage.v;
        return got;
    }
    struct restore {
        answer head;
        Strings values;  // shared path, shared label, private path, private label
        int64_t totalSize = 0;
    };
    static restore restoreInfo(session& s, int16_t language) {
        trKelmApplianceRestore t;
        restore got{run(t, s, "KARS", {vtest::i16(language)})};
        got.values = {t.restoreSharedPath.v, t.restoreSharedLabel.v, t.restorePrivatePath.v, t.restorePrivateLabel.v};
        got.totalSize = t.totalSize.v;
        return got;
    }
    static answer reset(session& s) {
        trKelmApplianceReset t;
        return run(t, s, "KAR1", {});
    }

    // The table name goes into the statement as it is, so it has to be a plain name given by the
    // test.
    static int64_t count(const std::string& table) {
        auto [rec, err] = common.db.QueryCol("select count(*) from " + table);
        EXPECT_FALSE(err) << err.text();
        return rec.Int64At(0);
    }
    // Gives the total size and the file count as one text, so a filled journal reads "100/2" and a
    // reset one "0/0".
    static std::string master() {
        auto [rec, err] = common.db.QueryCol("select total_size, files from imaging_journaling_master");
        EXPECT_FALSE(err) << err.text();
        return std::to_string(rec.Int64At(0)) + "/" + std::to_string(rec.Int64At(1));
    }
    // Reduces each push message to its command, in the order the server received them. A message
    // without a command gives an empty string.
    Strings broadcasts() const {
        Strings out;
        for (const vtest::HttpRequest& r : push.requests()) {
            out.push_back(nlohmann::json::parse(r.field("message")).value("command", ""));
        }
        return out;
    }
    Strings lcdTexts() {
        Strings out;
        for (const vtest::LcdLine& l : lcd.lines()) out.push_back(l.text);
        return out;
    }

    // Everything a reset empties, full: folders, settings, users, changes, journal.
    void fill() {
        // The last argument sets the role: boss with 0 is the administrator, kim with 1 an
        // ordinary user.
        admin->addUser(vtest::applianceUser("boss", "bosspw", 0));
        admin->addUser(vtest::applianceUser("kim", "kimpw", 1));
        vtest::writeFile(storage / ".shared" / "s.txt", "s");
        fs::create_directories(storage / ".private" / "kim");
        vtest::writeFile(storage / ".private" / "kim" / "p.txt", "p");
        // Puts one change into pending_backup, the row the reset has to remove.
        kelmApplianceLogging("/.shared/s.txt", kelmApplianceLogFileCreated);
        // Both journal tables are emptied first, so that afterwards each holds exactly the one row
        // inserted here.
        ASSERT_FALSE(common.db.Exec("delete from imaging_journaling").err);
        ASSERT_FALSE(common.db.Exec("delete from imaging_journaling_master").err);
        ASSERT_FALSE(common.db.Exec("insert into imaging_journaling_master(total_size, files) values(100, 2)").err);
        ASSERT_FALSE(common.db
                         .Exec("insert into imaging_journaling(user, path, size, thumbnail_path, thumbnail_size, "
                               "created_at) values('kim', '/j/a.jpg', 50, '/j/t/a.jpg', 5, now())")
                         .err);
        // One month folder among the journal's files and one among the thumbnails, each with a
        // picture, let a test tell which of the two removals took place.
        fs::create_directories(top / "journal" / "thumbnail" / "202604");
        fs::create_directories(top / "journal" / "202604");
        vtest::writeFile(top / "journal" / "202604" / "a.jpg", "jpg");
        vtest::writeFile(top / "journal" / "thumbnail" / "202604" / "a.jpg", "jpg");
        // Any key that is not empty will do here; the reset has to clear it.
        common.fileEncryptKey.set(std::string(64, 'a'));
    }
    // A fake rm that fails for the path ending in `part` and really removes the others.
    void rmFailsFor(const std::string& part) {
        bin.program("rm", "");
        // The path is the second argument of rm, after its options. For a path ending in the given
        // part the fake writes an error and exits with 1; the others go on to /bin/rm, so the
        // steps before the failing one really remove their files.
        bin.hook("rm", "case \"$2\" in *'" + part +
                           "') echo \"rm: cannot remove '$2': Device or resource busy\" >&2; exit 1;; esac\n"
                           "exec /bin/rm \"$@\"");
    }

    // storage and device are built from top, so they have to follow it in this order.
    vtest::TempDir top;
    fs::path storage = top / "storage";
    fs::path device = storage / ".backup_restore" / "usb_sdb1";
    vtest::FakeBin bin;
    vtest::HttpRecorder push;
    vtest::ScopedLcdRecorder lcd;
    std::unique_ptr<vtest::AdminTables> admin;

private:
    config::vornServer savedInfo_;
    std::shared_ptr<vesk::props::Props> savedProps_;
    std::string savedKey_;
};

// Each case fails one check while those before it pass, which pins their order: mode, then login,
// then role. With the mode off the caller is the logged-in administrator, and the mode still
// decides.
TEST_F(ApplianceBackupTest, EveryCodeChecksModeLoginAndAdministratorFirst) {
    fill();
    enum who { modeOff, noLogin, ordinary };
    const std::map<who, answer> want = {
        {modeOff, refused("1:The system not compatible with the client")},
        {noLogin, refused("4:Login first")},
        {ordinary, refused("5:Administrator only can do this")},
    };
    for (const auto& [w, expected] : want) {
        SCOPED_TRACE(w);
        common.VornServerInfo.ServerInfo.KelmApplianceMode = w != modeOff;
        // The administrator himself is refused outside the appliance's mode.
        auto s = w == noLogin ? anonymous() : loggedIn(w == ordinary ? "kim" : "boss", w == modeOff);
        EXPECT_EQ(backup(*s, true), expected);
        EXPECT_EQ(backupStatus(*s).head, expected);
        EXPECT_EQ(restoreInfo(*s, 1).head, expected);
        EXPECT_EQ(reset(*s), expected);
    }
    // Nothing was started, made or reset.
    waitKelmApplianceBackups();
    EXPECT_TRUE(push.requests().empty());
    EXPECT_FALSE(fs::exists(device / ".shared"));
    EXPECT_EQ(count("user_info"), 2);
    EXPECT_EQ(vtest::readFile(storage / ".shared" / "s.txt"), "s");
    EXPECT_EQ(common.props->StringEx(backupStorageKey, ""), device.string());
}

TEST_F(ApplianceBackupTest, ABackupStartsOnlyWithADeviceAndNoneRunning) {
    vesk::ScopedClock scoped(std::make_shared<vtest::PauseRecorder>());  // the run's pauses pass at once
    auto boss = loggedIn("boss", true);
    const status before = backupStatus(*boss);
    EXPECT_EQ(before.head, ok());
    EXPECT_EQ(before.status, 2);
    EXPECT_EQ(before.lastResult, "0");
    EXPECT_EQ(before.lastError, "");

    // Setting the flag by hand stands in for a running backup. Starting another and asking for a
    // restore are both refused while it is up, and the status changes from 2 to 1.
    common.kelmApplianceBackingup = true;
    EXPECT_EQ(backup(*boss, true), refused("2:Previous backing up process still working"));
    EXPECT_EQ(backupStatus(*boss).status, 1);
    EXPECT_EQ(restoreInfo(*boss, 1).head, refused("2:Previous backing up process still working"));
    common.kelmApplianceBackingup = false;

    // An empty path counts as no device, although the folder is still on the disk.
    common.props->SetString(backupStorageKey, "").Flush();
    EXPECT_EQ(backup(*boss, true), refused("6:There is no backup storage"));
    common.props->SetString(backupStorageKey, device.string()).Flush();

    vtest::writeFile(storage / ".shared" / "a.txt", "a");
    // The answer says that the run has begun, not that it has ended, so the copy is checked after
    // the wait.
    EXPECT_EQ(backup(*boss, true), ok());
    waitKelmApplianceBackups();
    EXPECT_EQ(vtest::readFile(device / ".shared" / "a.txt"), "a");
    const status after = backupStatus(*boss);
    EXPECT_EQ(after.status, 2);
    EXPECT_EQ(after.lastResult, "1");
    EXPECT_EQ(after.lastError, "");
    // With this single file the run sends one progress message between its start and its end.
    EXPECT_EQ(broadcasts(), (Strings{"kelm_appliance_backup_started", "kelm_appliance_backup_progress",
                                     "kelm_appliance_backup_finished"}));
}

// The stick is pulled while a full run copies: the watcher (with the fake
// mount programs) clears the storage key and unmounts it, and what the stick
// held leaves with it. The run ends failed and writes nothing more.
TEST_F(ApplianceBackupTest, APulledDeviceEndsTheRunFailedAndLeavesTheDataDiskAlone) {
    // The watcher needs fakes that act like real mounts here, so the plain setup is replaced: the
    // device folder is removed and the recorded path emptied. What the test then finds recorded
    // comes from the watcher itself.
    bin.mountTable();
    fs::remove_all(storage / ".backup_restore");
    common.props->SetString(backupStorageKey, "").Flush();
    vtest::TempDir dev;
    auto usb = newKelmApplianceUSB({.dev = dev.str()});
    vtest::writeFile(dev / "sdb1", "");
    usb->detectDevicePlugsOnce();
    ASSERT_EQ(common.props->StringEx(backupStorageKey, ""), device.string());
    // Forty files spread over four folders, file 0 as d0/f00.txt and file 5 as d1/f05.txt, leave
    // the run plenty to do when the stick goes.
    for (int i = 0; i < 40; ++i) {
        fs::create_directories(storage / ".shared" / fmt::format("d{}", i % 4));
        vtest::writeFile(storage / ".shared" / fmt::format("d{}", i % 4) / fmt::format("f{:02}.txt", i), "content");
    }
    // A few files in, the stick goes, as the watcher's next poll sees it.
    auto clock = std::make_shared<vtest::PauseRecorder>();
    // The run's pauses serve as a trigger, so the stick goes at the same point of the copy each
    // time instead of after some stretch of real time.
    clock->onPause([&](size_t n) {
        if (n != 6) return;
        fs::remove(dev / "sdb1");
        usb->detectDevicePlugsOnce();
        // The fake umount hides no files, so what the stick held is removed by hand, as it would
        // vanish with a real one.
        fs::remove_all(device);
    });
    vesk::ScopedClock scoped(clock);
    auto boss = loggedIn("boss", true);

    EXPECT_EQ(backup(*boss, true), ok());
    waitKelmApplianceBackups();

    // The device's path is now an ordinary place on the data disk. A run that went on copying
    // would create the folder again and fill that disk, so its absence shows that the run stopped.
    EXPECT_FALSE(fs::exists(device));
    EXPECT_TRUE(fs::is_empty(storage / ".backup_restore"));
    const status after = backupStatus(*boss);
    EXPECT_EQ(after.status, 2);
    EXPECT_EQ(after.lastResult, "0");
    EXPECT_EQ(after.lastError, "Backup has an error");
    const Strings got = broadcasts();
    // The checks below read the last two entries by position, so the list has to be long enough
    // first.
    ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got.front(), "kelm_appliance_backup_restore_enabled");
    // When the removal is broadcast relative to the run's own messages is left open. Fixed are the
    // first message, from plugging in, and the last two, from the failed run.
    EXPECT_NE(std::find(got.begin(), got.end(), "kelm_appliance_backup_restore_disabled"), got.end());
    EXPECT_EQ(got[got.size() - 2], "kelm_appliance_backup_failed");
    EXPECT_EQ(got.back(), "kelm_appliance_backup_finished");
    EXPECT_FALSE(common.kelmApplianceBackingup);
}

// A push server that takes posts and never answers: the run goes at its own
// pace, ends with its first broadcast still unanswered, and the clients'
// writes are served again (the flag the file layer reads is down).
TEST_F(ApplianceBackupTest, ASilentPushServerNeitherStretchesARunNorHoldsTheWrites) {
    common.VornServerInfo.PushInfo.Timeout = 3600;  // no post may end before the run does
    push.hang();
    // Lets the held post go when the test ends, also after a failed assertion. Otherwise TearDown
    // could wait on a push server that does not answer.
    vtest::HttpReleaseAtEnd answer{push};
    for (int i = 0; i < 10; ++i) vtest::writeFile(storage / ".shared" / fmt::format("f{}.txt", i), "content");
    vesk::ScopedClock scoped(std::make_shared<vtest::PauseRecorder>());
    auto boss = loggedIn("boss", true);
    EXPECT_EQ(backup(*boss, true), ok());
    // The end is polled through the status code, because waiting for the backups would also wait
    // for broadcasts the push server still holds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto ended = [&] {
        const status now = backupStatus(*boss);
        // Status 2 is not enough, as it is also what an appliance reports before its first run.
        // The run has ended once there is a result of 1 or an error text as well.
        return now.status == 2 && (now.lastResult == "1" || !now.lastError.empty());
    };
    while (!ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const status after = backupStatus(*boss);
    EXPECT_EQ(after.status, 2);
    EXPECT_EQ(after.lastResult, "1");
    EXPECT_FALSE(common.kelmApplianceBackingup);
    EXPECT_EQ(vtest::readFile(device / ".shared" / "f9.txt"), "content");
    // The start is still held by the push server, the rest wait behind it.
    ASSERT_TRUE(push.waitForRequests(1));
    // Broadcasts go out one at a time and in order, so a held first post keeps the later ones from
    // the recorder while the copying goes on without them.
    EXPECT_EQ(push.requests().size(), 1u);
    push.release();
    waitKelmApplianceBackups();
    const Strings got = broadcasts();
    EXPECT_EQ(got.front(), "kelm_appliance_backup_started");
    EXPECT_EQ(got.back(), "kelm_appliance_backup_finished");
}

TEST_F(ApplianceBackupTest, TheRestoreFoldersAreNamedOnTheClientsDrive) {
    auto boss = loggedIn("boss", true);
    const Strings english = {"/.backup_restore/usb_sdb1/.shared", "Backup(Shared) - Kelm TORV",
                             "/.backup_restore/usb_sdb1/.private", "Backup(Private) - Kelm TORV"};
    const Strings korean = {"/.backup_restore/usb_sdb1/.shared", "백업(공유) - 켈름토르브",
                            "/.backup_restore/usb_sdb1/.private", "백업(개인) - 켈름토르브"};
    // Language 1 gives the English labels; 0 and 2 both give the Korean ones.
    for (const auto& [language, labels] : std::map<int16_t, Strings>{{1, english}, {0, korean}, {2, korean}}) {
        const restore got = restoreInfo(*boss, language);
        EXPECT_EQ(got.head, ok());
        // The device lies under the storage root, so its path comes back with that root cut off,
        // as the client sees it: /.backup_restore/usb_sdb1 and the folder's name.
        EXPECT_EQ(got.values, labels) << language;
        // The size the fixture stored in the settings is handed on unchanged.
        EXPECT_EQ(got.totalSize, 15000000);
    }
    // The fixture made just the device folder; asking for the restore folders has created both of
    // these in it.
    EXPECT_TRUE(fs::is_directory(device / ".shared"));
    EXPECT_TRUE(fs::is_directory(device / ".private"));

    // A trailing "/" on the recorded folder changes nothing.
    common.props->SetString(backupStorageKey, device.string() + "/").Flush();
    EXPECT_EQ(restoreInfo(*boss, 1).values, english);
    // A folder outside the storage is named as it stands.
    vtest::TempDir elsewhere;
    // This path does not begin with the storage root, so there is nothing to cut off and it comes
    // back whole.
    common.props->SetString(backupStorageKey, elsewhere.str()).Flush();
    EXPECT_EQ(restoreInfo(*boss, 1).values[0], elsewhere.str() + "/.shared");

    // The device was pulled: nothing is made.
    fs::remove_all(device);
    common.props->SetString(backupStorageKey, "").Flush();
    const restore none = restoreInfo(*boss, 1);
    EXPECT_EQ(none.head, refused("6.There is no restore storage"));
    EXPECT_FALSE(fs::exists(device));
}

TEST_F(ApplianceBackupTest, AResetEmptiesTheApplianceAndLogsEveryoneOut) {
    fill();
    // A second live connection, of another user, shows that the reset logs out more than the
    // session that asked for it.
    liveSession other;
    other.Init("127.0.0.1:10080", "127.0.0.1:5000");
    {
        // The table of sessions is shared, so login fields of a session in it are changed under
        // its lock.
        std::lock_guard lock(sessionsSync);
        other.userID = "kim";
        other.logined = true;
    }
    auto boss = loggedIn("boss", true);
    vtest::OutputTap tap;

    EXPECT_EQ(reset(*boss), ok());

    EXPECT_TRUE(fs::is_empty(storage / ".shared"));
    EXPECT_TRUE(fs::is_empty(storage / ".private"));
    EXPECT_EQ(count("global_props"), 0);
    // The settings are also held in memory. Emptying the table alone would leave the old device
    // path readable, and a later flush could write it back.
    EXPECT_EQ(common.props->StringEx(backupStorageKey, "(none)"), "(none)");
    EXPECT_EQ(count("user_info"), 0);
    EXPECT_EQ(count("pending_backup"), 0);
    EXPECT_EQ(count("imaging_journaling"), 0);
    // The totals row is set to zero and not deleted, so there is still a row to read.
    EXPECT_EQ(master(), "0/0");
    EXPECT_TRUE(fs::is_empty(top / "journal" / "thumbnail"));
    // One entry is left in the journal folder, the thumbnail folder, which is emptied but kept;
    // the month folder beside it is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(top / "journal"), fs::directory_iterator()), 1);
    EXPECT_EQ(common.fileEncryptKey.get(), "");
    // The cipher built from the key has to go along with the key, or files would still be
    // encrypted with the old one.
    EXPECT_EQ(common.encryptFile.load(), nullptr);
    EXPECT_FALSE(boss->logined);
    EXPECT_FALSE(boss->kelmApplianceAdministrator);
    EXPECT_FALSE(other.logined);
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(broadcasts(), Strings{"kelm_appliance_reset"});
    // The last text comes twice because the KAR1 transaction adds one of its own; a reset started
    // by a plugged device shows it once.
    EXPECT_EQ(lcdTexts(), (Strings{"Factory resetting...", "Device has resetted", "Device has resetted"}));
    // The same connection has to log in again.
    EXPECT_EQ(backupStatus(*boss).head, refused("4:Login first"));
    EXPECT_EQ(reset(*boss), refused("4:Login first"));
}

TEST_F(ApplianceBackupTest, AResetDevicePluggedInResetsTheAppliance) {
    fill();
    bin.program("fdisk", "");
    bin.program("mount", "");
    bin.program("umount", "");
    bin.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n");
    vtest::TempDir dev;
    // The watcher does not know the reset itself; it calls the function given here when it finds
    // the reset folder on a stick.
    auto usb = newKelmApplianceUSB({.dev = dev.str(), .factoryReset = [] { (void)globalFactoryReset(); }});
    // What the stick holds at its root, seen through its mount point.
    fs::create_directories(storage / ".backup_restore" / "usb_sdc1" / "Reset Teskora Torv");
    vtest::writeFile(dev / "sdc1", "");
    usb->detectDevicePlugsOnce();
    EXPECT_EQ(count("user_info"), 0);
    EXPECT_TRUE(fs::is_empty(storage / ".shared"));
    EXPECT_EQ(common.fileEncryptKey.get(), "");
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(broadcasts(), Strings{"kelm_appliance_reset"});
    EXPECT_EQ(lcdTexts(), (Strings{"Factory resetting...", "Device has resetted"}));
}

TEST_F(ApplianceBackupTest, WithImagingOffTheJournalIsLeftAlone) {
    fill();
    // The switch decides at the time of the reset: users are removed as usual, while the journal's
    // rows, totals and files stay, pictures and thumbnails alike.
    common.VornServerInfo.Imaging.Enable = false;
    const factoryResetResult got = globalFactoryReset();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(count("user_info"), 0);
    EXPECT_EQ(count("imaging_journaling"), 1);
    EXPECT_EQ(master(), "100/2");
    EXPECT_EQ(vtest::readFile(top / "journal" / "202604" / "a.jpg"), "jpg");
    EXPECT_EQ(vtest::readFile(top / "journal" / "thumbnail" / "202604" / "a.jpg"), "jpg");
}

TEST_F(ApplianceBackupTest, AFailingStepEndsTheResetWithItsText) {
    // Returns a function instead of acting at once, because the table may go only after fill has
    // written to it. Renaming lets TearDown bring it back for the next row.
    auto dropped = [](const std::string& table) {
        return [table] { ASSERT_FALSE(common.db.Exec("rename table " + table + " to " + table + "_away").err); };
    };
    auto rmFails = [this](const std::string& part) { return [this, part] { rmFailsFor(part); }; };
    auto journalAt = [](const std::string& path) {
        return [path] { common.VornServerInfo.ImagingJournaling.Path = path; };
    };
    auto journalKept = [this] { EXPECT_EQ(vtest::readFile(top / "journal" / "202604" / "a.jpg"), "jpg"); };
    const std::string pathRefused = "Can't reset the server because failed to remove the journaling folders! The path '";
    // One way to break the reset: what to break, the answer and log text expected, whether the
    // sessions are logged out by then, and a check that the step after the broken one did not run.
    struct step {
        std::string name;
        std::function<void()> breakIt;
        std::string text, log;
        bool loggedOut;                // the users were gone already
        std::function<void()> undone;  // what the next step would have changed is still there
    };
    // The rows follow the order in which the reset works: shared files, private files, settings,
    // users, pending changes, journal rows, totals, journal files, thumbnails. Sessions are logged
    // out once the users are removed, so loggedOut is true from the pending changes on. The last
    // three rows give a journal path that is empty, the root or relative; it is refused before
    // anything in the journal is removed.
    const std::vector<step> steps = {
        {"shared", rmFails("/.shared"), "3:Can't remove shared folders",
         "Can't reset the server because failed to remove shared folders! exit status 1: rm: cannot remove", false,
         [this] { EXPECT_EQ(vtest::readFile(storage / ".private" / "kim" / "p.txt"), "p"); }},
        {"private", rmFails("/.private"), "3:Can't remove private folders",
         "Can't reset the server because failed to remove private folders! exit status 1", false,
         [] { EXPECT_EQ(count("global_props"), 3); }},
        {"global_props", dropped("global_props"), "3:Can't remove records in the table 'global_props'",
         "Can't reset the server because failed to remove records in the table 'global_props'", false,
         [] { EXPECT_EQ(count("user_info"), 2); }},
        {"user_info", dropped("user_info"), "3:Can't remove records in the table 'user_info'",
         "Can't reset the server because failed to remove records in the table 'user_info'", false,
         [] { EXPECT_EQ(count("pending_backup"), 1); }},
        {"pending_backup", dropped("pending_backup"), "3:Can't remove records in the table 'pending backup",
         "Can't reset the server because failed to remove records in the table 'pending_backup'", true,
         [] { EXPECT_EQ(count("imaging_journaling"), 1); }},
        {"imaging_journaling", dropped("imaging_journaling"),
         "3:Can't remove records in the table 'imaging_journaling'",
         "Can't reset the server because failed to remove records in the table 'imaging_journaling'", true,
         [] { EXPECT_EQ(master(), "100/2"); }},
        {"imaging_journaling_master", dropped("imaging_journaling_master"),
         "3:Can't reset records in the table 'imaging_journaling_master'",
         "Can't reset the server because failed to reset records in the table 'imaing_journaling_master'", true,
         journalKept},
        {"journal", rmFails("/journal"), "3:Can't remove the journaling folders",
         "Can't reset the server because failed to remove the journaling folders! exit status 1", true,
         [this] { EXPECT_EQ(vtest::readFile(top / "journal" / "thumbnail" / "202604" / "a.jpg"), "jpg"); }},
        {"thumbnail", rmFails("/thumbnail"), "3:Can't remove the journaling thumbnail folders",
         "Can't reset the server because failed to remove the journaling thumbnail folders! exit status 1", true,
         [] {}},
        {"journal empty", journalAt(""), "3:Can't remove the journaling folders", pathRefused + "' is no folder",
         true, journalKept},
        {"journal root", journalAt("/"), "3:Can't remove the journaling folders", pathRefused + "/' is no folder",
         true, journalKept},
        {"journal relative", journalAt("journal"), "3:Can't remove the journaling folders",
         pathRefused + "journal' is no folder", true, journalKept},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        bin.program("rm", "");
        // Puts a working rm back in place, as an earlier row may have left one that fails.
        bin.hook("rm", "exec /bin/rm \"$@\"");
        admin->clear();
        fill();
        // A third setting beside the device's path and size. The row "private" expects these 3 to
        // be untouched when removing the private files fails.
        common.props->SetString("marker", "kept").Flush();
        // Has to follow fill and the flush, which need the tables and paths intact.
        s.breakIt();
        vtest::OutputTap tap;
        liveSession boss;
        boss.Init("127.0.0.1:10080", "127.0.0.1:5000");
        {
            std::lock_guard lock(sessionsSync);
            boss.securityKey = sessionKey;
            boss.userID = "boss";
            boss.logined = true;
            boss.kelmApplianceAdministrator = true;
        }
        // The screen recorder belongs to the fixture and keeps the lines of earlier rows. Counting
        // first makes sure the failure line checked below is a new one.
        const size_t linesBefore = lcd.lines().size();
        EXPECT_EQ(reset(boss), refused(s.text));
        EXPECT_TRUE(tap.waitFor(s.log));
        EXPECT_EQ(boss.logined, !s.loggedOut);
        const std::vector<vtest::LcdLine> lines = lcd.lines();
        ASSERT_GT(lines.size(), linesBefore);
        EXPECT_EQ(lines.back(), (vtest::LcdLine{"info", "Factory reset failed!", lcdRed}));
        s.undone();
        // A failed reset tells the clients nothing: the broadcast belongs to one that went through
        // to the end.
        EXPECT_TRUE(push.requests().empty());
        // Calling both by hand gives the next row fresh tables, settings and flags. They have to
        // run in this order, as SetUp saves the current settings and would otherwise keep the
        // broken ones. The test framework's own TearDown then matches the last SetUp.
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace vorn
