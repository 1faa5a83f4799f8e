/*
 * Runs the backup against a temporary storage root, with a fake df program, a recording push
 * server, a recording screen and a clock whose pauses take no real time. BackupTest sets these up.
 * Its tests fill the storage with put, the device with putCopy and the change log with pending or
 * kelmApplianceLogging, then call kelmApplianceBackup and compare the resulting tree, broadcasts,
 * screen lines, pending rows and the outcome kept in common. Events in the middle of a run, such
 * as a pulled device or a lost table, are scripted as hooks that fire in one of the run's own
 * pauses. The settings in common are shared by the whole process, so runs must have ended before
 * the fixture puts the old ones back.
 */
#include "vornserver/appliance/kelmApplianceBackup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/fakebin.h"
#include "testing/httpRecorder.h"
#include "testing/lcdRecorder.h"
#include "testing/outputTap.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/database/mysqlx.h"
#include "vesk/props/props.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/appliance/kelmApplianceUSB.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A clock whose every pause passes at once and moves its time on by the
// pause, so a run's throttling sets its pace exactly; a test may act in a pause.
class PaceClock final : public vesk::Clock {
public:
    time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Moves the time on by the longer of the asked pause and leastPause_, then returns without
    // waiting. With leastPause_ at 10 ms a 1 ms pause counts as 10 ms, while a 50 ms pause stays
    // 50 ms. The result is false only when a stop was requested.
    bool sleepFor(duration d, std::stop_token stop = {}) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            now_ += std::max<duration>(d, leastPause_);
            // Taking the hook out makes it fire once, and does so before it is called, so a hook
            // that arms a new one through onNextPause is not wiped out afterwards.
            hook = std::exchange(onPause_, nullptr);
        }
        // Called after the lock is released: a hook may call onNextPause, which takes the same
        // mutex, and one that blocks must not keep other tasks from reading the clock.
        if (hook) hook();
        return !stop.stop_requested();
    }
    // Every pause from now on moves the time on by at least `d`.
    void stretchPauses(duration d) {
        std::lock_guard lock(mutex_);
        leastPause_ = d;
    }
    // `hook` runs in the next pause (once).
    void onNextPause(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        onPause_ = std::move(hook);
    }

private:
    // Guards the three fields below, as the test's thread and the tasks of started runs use one
    // clock.
    std::mutex mutex_;
    // One hour after the times that pending writes, so rows made there are older than the run that
    // reads them.
    time_point now_ = vesk::localDateTime(2026, 4, 1, 9);
    std::function<void()> onPause_;
    duration leastPause_{};
};

// Fixture with one storage root and one device folder below it. By default the device is valid in
// each respect a run checks: recorded under the storage key, listed by df and present as a folder.
// A test that wants a failure takes one of these away.
class BackupTest : public ::testing::Test {
protected:
    // The order matters: the table must exist before it is emptied, and common.props is made from
    // the database before the storage key is stored. Clearing pending_backup and the last result
    // keeps one test's leftovers from passing as another's outcome.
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
        fs::create_directories(root);
        // The device is mounted at the root, as df lists it.
        fakes.program("df", dfListing({root}));
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, tables::pendingBackup.name,
                                                    tables::pendingBackup.definitions)
                         .err);
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        kelmApplianceLoggingInit();
        common.props = vesk::props::New(common.db);
        common.props->Reset();
        common.props->SetString(backupStorageKey, root.string()).Flush();
        common.kelmApplianceBackupLastResult = false;
        common.kelmApplianceBackupLastError.set("");
    }
    // Waits first, because a run still going would read common while it is being restored. The
    // rename puts back the table that the database failure test moved away; in other tests there
    // is nothing to rename, so its error is ignored.
    void TearDown() override {
        waitKelmApplianceBackups();
        (void)common.db.Exec("rename table pending_backup_away to pending_backup");
        common.VornServerInfo = savedInfo_;
        common.props = savedProps_;
    }

    // Builds df output with one line for each path. An empty list gives the heading alone, which
    // is how the tests say that no device is mounted.
    static std::string dfListing(const std::vector<fs::path>& mounted) {
        std::string out = "Filesystem 1K-blocks Used Available Use% Mounted on\n";
        for (const fs::path& p : mounted) out += "/dev/sdb1 15000000 100 14999900 1% " + p.string() + "\n";
        return out;
    }

    // The broadcasts so far, as "command" or "command arg", once the runs' queued ones are posted.
    Strings broadcasts() const {
        // Without this wait the list could miss messages still in the sender's queue. The list
        // covers the whole test, not the last run, so tests with several runs cut off or index
        // past the earlier messages.
        waitKelmApplianceBackupPushes();
        Strings out;
        for (const vtest::HttpRequest& r : push.requests()) {
            EXPECT_EQ(r.path, "/broadcast");
            const auto message = nlohmann::json::parse(r.field("message"));
            const std::string arg = message.value("arg", "");
            out.push_back(message.value("command", "") + (arg.empty() ? "" : " " + arg));
        }
        return out;
    }
    Strings infoLines() {
        Strings out;
        for (const vtest::LcdLine& l : lcd.lines()) out.push_back(l.text);
        return out;
    }
    // Every file and folder below `dir`, relative, with a file's content after "=".
    static Strings tree(const fs::path& dir) {
        // Sorted at the end because directory iteration has no fixed order, which lets tests
        // compare whole lists. A folder ends in a slash, so an empty folder shows up too.
        Strings out;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = "/" + fs::relative(it->path(), dir).string();
            // Asked before is_directory, which looks through a link and would report a link to a
            // folder as a folder. The iterator does not descend into such links by default.
            if (it->is_symlink()) {
                out.push_back(rel + " -> link");
            } else if (it->is_directory()) {
                out.push_back(rel + "/");
            } else {
                out.push_back(rel + "=" + vtest::readFile(it->path()));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Writes a change row directly, so the test picks its time, which kelmApplianceLogging would
    // not allow. The second becomes the last two digits of the time and must stay within 0 to 59;
    // for example, 7 gives 08:00:07.
    static void pending(const std::string& path, int kind, int second) {
        ASSERT_FALSE(common.db
                         .Exec("insert into pending_backup(hash, path, kind, modified_at) values(?, ?, ?, ?)",
                               static_cast<int64_t>(stringHash(path)), path, kind,
                               fmt::format("2026-04-01 08:00:{:02}", second))
                         .err);
    }
    static Strings pendingPaths() {
        auto [rows, err] = common.db.Query("select path from pending_backup order by path");
        EXPECT_FALSE(err) << err.text();
        Strings out;
        while (rows.Next()) out.push_back(rows.StringAt(0));
        return out;
    }
    // The path starts with a slash, as in the change log. The slash is cut off before joining,
    // since joining an absolute path to storage would discard storage and write to the real root
    // of the disk.
    void put(const std::string& rel, const std::string& content) {
        fs::create_directories((storage / rel.substr(1)).parent_path());
        vtest::writeFile(storage / rel.substr(1), content);
    }
    void putCopy(const std::string& rel, const std::string& content) {
        fs::create_directories((root / rel.substr(1)).parent_path());
        vtest::writeFile(root / rel.substr(1), content);
    }

    // Members are built in this order and destroyed in reverse: storage and root are derived from
    // top, and scoped needs clock to exist already.
    vtest::TempDir top;
    fs::path storage = top / "storage";
    fs::path root = storage / ".backup_restore" / "usb_sdb1";
    vtest::FakeBin fakes;
    vtest::HttpRecorder push;
    vtest::ScopedLcdRecorder lcd;
    std::shared_ptr<PaceClock> clock = std::make_shared<PaceClock>();
    vesk::ScopedClock scoped{clock};

private:
    config::vornServer savedInfo_;
    std::shared_ptr<vesk::props::Props> savedProps_;
};

// The exponent form begins exactly at a million: 123456 keeps its digits, 1000000 becomes 1e+06,
// and 1234567 keeps all its digits as 1.234567e+06.
TEST(BackupCountText, TheShortestFormOfTheCount) {
    const std::map<double, std::string> cases = {
        {0, "0"}, {3, "3"}, {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {2.5e7, "2.5e+07"},
    };
    for (const auto& [count, want] : cases) EXPECT_EQ(kelmApplianceCountText(count), want) << count;
}

// Tries six recorded values that must not count as a device: none at all, a folder outside the
// storage, the device folder itself, a path that climbs back to the storage root through its dots,
// a sibling whose name merely begins like the device folder's, and the storage root. Accepting one
// of the last would let a full run empty the storage it should save.
TEST_F(BackupTest, WithoutADeviceBelowTheDeviceFolderTheRunFailsTouchingNothing) {
    vtest::TempDir elsewhere;
    vtest::writeFile(elsewhere / "keep.txt", "keep");
    put("/a.txt", "a");
    const std::string devices = (storage / ".backup_restore").string();
    for (const std::string& recorded :
         {std::string(), elsewhere.str(), devices, devices + "/usb_sdb1/../..", storage.string() + "/.backup_restorex",
          storage.string()}) {
        SCOPED_TRACE(recorded);
        // Requests recorded by earlier rounds. They are cut from the front of the list below, so
        // each round sees only its own two messages.
        const size_t before = push.requests().size();
        common.props->SetString(backupStorageKey, recorded).Flush();
        kelmApplianceBackup(true);
        Strings got = broadcasts();
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        // No started message comes first: the device is checked before a run announces itself. The
        // broadcast and the stored last error have different texts, and each is compared in full.
        EXPECT_EQ(got, (Strings{"kelm_appliance_backup_failed The backup storage didn't attached",
                                "kelm_appliance_backup_finished"}));
        EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "The backup stroage didn't attached");
        EXPECT_FALSE(common.kelmApplianceBackupLastResult);
        EXPECT_FALSE(common.kelmApplianceBackingup);
    }
    EXPECT_EQ(tree(elsewhere.path()), Strings{"/keep.txt=keep"});
    EXPECT_EQ(tree(storage), (Strings{"/.backup_restore/", "/.backup_restore/usb_sdb1/", "/a.txt=a"}));
}

// Four files count here: a.txt, b.txt, c.txt and c-link. The other stick's file, the folder link
// and the link that leads out of the storage are left out of both the copies and the total.
TEST_F(BackupTest, AFullRunCopiesTheStorageToTheSamePlacesAndNothingElse) {
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.txt", "secret");
    put("/.shared/a.txt", "shared a");
    put("/.private/kim/b.txt", "kim's b");
    put("/c.txt", "c");
    fs::create_directories(storage / "empty" / "deeper");
    put("/.backup_restore/usb_sdc1/other.txt", "another stick");
    fs::create_directory_symlink(storage / ".private", storage / ".shared" / "to-private");
    fs::create_symlink(outside / "secret.txt", storage / ".shared" / "secret-link");
    fs::create_symlink(storage / "c.txt", storage / ".shared" / "c-link");
    putCopy("/junk.txt", "junk");
    putCopy("/junk/deep.txt", "junk");
    // Leaves a pending row behind, to show that a full run also clears the change log, since it
    // has copied everything the log could name.
    kelmApplianceLogging("/c.txt", kelmApplianceLogFileModified);
    vtest::OutputTap tap;

    kelmApplianceBackup(true);

    // The link to c.txt arrives as a plain file with the content of its target. The empty folders
    // are missing because folders are made only on the way to a file, and the junk is gone because
    // the device is emptied first.
    EXPECT_EQ(tree(root), (Strings{"/.private/", "/.private/kim/", "/.private/kim/b.txt=kim's b", "/.shared/",
                                   "/.shared/a.txt=shared a", "/.shared/c-link=c", "/c.txt=c"}));
    EXPECT_EQ(broadcasts(), (Strings{"kelm_appliance_backup_started", "kelm_appliance_backup_progress 1/4",
                                     "kelm_appliance_backup_progress 2/4", "kelm_appliance_backup_progress 3/4",
                                     "kelm_appliance_backup_progress 4/4", "kelm_appliance_backup_finished"}));
    EXPECT_EQ(infoLines(), (Strings{"Backing up...", "Backing up..(1/4)", "Backing up..(2/4)", "Backing up..(3/4)",
                                    "Backing up..(4/4)", "Backup finished"}));
    EXPECT_TRUE(pendingPaths().empty());
    EXPECT_TRUE(common.kelmApplianceBackupLastResult);
    EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "");
    EXPECT_FALSE(common.kelmApplianceBackingup);
    EXPECT_EQ(kelmApplianceBackupCount, 4);
    EXPECT_EQ(kelmApplianceBackedupCount, 4);
    EXPECT_TRUE(tap.waitFor("Backing up for full storage"));
    EXPECT_TRUE(tap.waitFor("The file '" + (storage / "c.txt").string() + "' has been backed up"));
    EXPECT_TRUE(tap.waitFor("Backup has finished"));

    // A storage of empty folders only leaves the device empty.
    fs::remove_all(storage / ".shared");
    fs::remove_all(storage / ".private");
    fs::remove(storage / "c.txt");
    // Only empty/deeper and the device folder remain in the storage. The copies of the first run
    // must vanish although there is nothing to copy in their place.
    kelmApplianceBackup(true);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(common.kelmApplianceBackupLastResult);
}

// One row for each kind of case: new and changed files, whole folders created or deleted, a move
// recorded as a deletion plus a creation, a created file that is gone again, a deletion of
// something never copied, a path on another stick, and a row that disappears during the run. None
// of them may fail the run, and no row may be left at its end.
TEST_F(BackupTest, AnIncrementalRunAppliesEachRecordedChange) {
    // What the last full run left on the device.
    putCopy("/mod.txt", "old");
    putCopy("/gone.txt", "gone");
    putCopy("/olddir/x.txt", "x");
    putCopy("/olddir/sub/y.txt", "y");
    putCopy("/moved/m.txt", "m");
    // The storage now.
    put("/new.txt", "new");
    put("/newdir/inner/n.txt", "n");
    put("/mod.txt", "modified");
    put("/movedto/m.txt", "m");
    put("/late.txt", "late");
    put("/.backup_restore/usb_sdc1/x.txt", "another stick");
    pending("/new.txt", kelmApplianceLogFileCreated, 1);
    pending("/newdir", kelmApplianceLogFileCreated, 2);
    pending("/mod.txt", kelmApplianceLogFileModified, 3);
    pending("/gone.txt", kelmApplianceLogFileDeleted, 4);
    pending("/olddir", kelmApplianceLogFileDeleted, 5);
    pending("/moved", kelmApplianceLogFileDeleted, 6);
    pending("/movedto", kelmApplianceLogFileCreated, 7);
    pending("/vanished.txt", kelmApplianceLogFileCreated, 8);
    pending("/never-copied.txt", kelmApplianceLogFileDeleted, 9);
    pending("/.backup_restore/usb_sdc1/x.txt", kelmApplianceLogFileCreated, 10);
    pending("/late.txt", kelmApplianceLogFileCreated, 11);
    // Its row goes while the run works: a change of it being recorded anew.
    clock->onNextPause([] { ASSERT_FALSE(common.db.Exec("delete from pending_backup where path = '/late.txt'").err); });
    vtest::OutputTap tap;

    kelmApplianceBackup(false);

    // late.txt is absent although it is in the storage: its row was gone when its turn came, so it
    // is left to whatever records it next. The file on the other stick is dropped from the log
    // without being copied.
    EXPECT_EQ(tree(root), (Strings{"/mod.txt=modified", "/movedto/", "/movedto/m.txt=m", "/new.txt=new", "/newdir/",
                                   "/newdir/inner/", "/newdir/inner/n.txt=n"}));
    EXPECT_TRUE(pendingPaths().empty());
    EXPECT_EQ(broadcasts(), (Strings{"kelm_appliance_backup_started", "kelm_appliance_backup_finished"}));
    EXPECT_TRUE(common.kelmApplianceBackupLastResult);
    // The number is that of the rows read at the start. A folder counts as one however many files
    // it holds, and rows that are later skipped count too.
    EXPECT_TRUE(tap.waitFor("The 11 files has been modified after last backup"));
    EXPECT_TRUE(tap.waitFor("The file '" + (storage / "vanished.txt").string() +
                            "' seems disappeared, so we just ignore to back it up"));
    EXPECT_TRUE(tap.waitFor("The file '" + (storage / "gone.txt").string() +
                            "' has been removed after all, so backed up the file '" + (root / "gone.txt").string() +
                            "' also remove."));
    EXPECT_EQ(infoLines(), (Strings{"Backing up...", "Backup finished"}));

    // A further change is recorded again and taken by the next run.
    put("/mod.txt", "again");
    kelmApplianceLogging("/mod.txt", kelmApplianceLogFileModified);
    kelmApplianceBackup(false);
    EXPECT_EQ(vtest::readFile(root / "mod.txt"), "again");
    // A count of one shows that the rows of the first run were really deleted and not merely
    // passed over.
    EXPECT_TRUE(tap.waitFor("The 1 files has been modified after last backup"));
}

// Guards the rule that a run deletes a row only if it was not recorded anew since the run read it.
// Otherwise a write made during the copy would be lost to the device until the file changed again.
TEST_F(BackupTest, AChangeMadeWhileTheRunCopiesIsLeftForTheNextRun) {
    put("/a.txt", "first");
    kelmApplianceLogging("/a.txt", kelmApplianceLogFileCreated);
    kelmApplianceBackup(false);
    ASSERT_EQ(vtest::readFile(root / "a.txt"), "first");
    put("/a.txt", "second");
    kelmApplianceLogging("/a.txt", kelmApplianceLogFileModified);
    // The row is older than the run, as rows mostly are.
    ASSERT_FALSE(common.db.Exec("update pending_backup set modified_at = '2026-04-01 08:00:00'").err);
    // A client writes the file again while the run copies it.
    clock->onNextPause([this] {
        // The new text has six characters, just as "second" has, so the size check after the copy
        // cannot fail, whichever text was copied. The content is compared only after the next run.
        put("/a.txt", "third!");
        kelmApplianceLogging("/a.txt", kelmApplianceLogFileModified);
    });
    kelmApplianceBackup(false);
    EXPECT_EQ(pendingPaths(), Strings{"/a.txt"});
    kelmApplianceBackup(false);
    EXPECT_EQ(vtest::readFile(root / "a.txt"), "third!");
    EXPECT_TRUE(pendingPaths().empty());
}

// A folder stands where a.txt should go, so opening the destination fails. The row of a.txt is the
// older one and is handled first; b.txt must then be neither copied nor dropped from the log, so
// that a later run can take both.
TEST_F(BackupTest, AFailedCopyEndsTheRunAndLeavesTheEntryPending) {
    put("/a.txt", "a");
    put("/b.txt", "b");
    fs::create_directories(root / "a.txt");  // where the copy goes
    pending("/a.txt", kelmApplianceLogFileCreated, 1);
    pending("/b.txt", kelmApplianceLogFileCreated, 2);
    vtest::OutputTap tap;

    kelmApplianceBackup(false);

    const Strings got = broadcasts();
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "kelm_appliance_backup_started");
    EXPECT_TRUE(got[1].starts_with("kelm_appliance_backup_failed Can't open destination path '" +
                                   (root / "a.txt").string() + "'"))
        << got[1];
    EXPECT_EQ(got[2], "kelm_appliance_backup_finished");
    EXPECT_EQ(pendingPaths(), (Strings{"/a.txt", "/b.txt"}));
    // The stored error is only the general sentence; the detailed reason goes to the broadcast and
    // the log.
    EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "Backup has an error");
    EXPECT_FALSE(common.kelmApplianceBackupLastResult);
    EXPECT_FALSE(common.kelmApplianceBackingup);
    EXPECT_TRUE(tap.waitFor("Backup has an error. Can't open destination path"));
    EXPECT_FALSE(fs::exists(root / "b.txt"));
}

// Covers two points of failure: deleting a row after its copy, and reading the rows at the start.
// The second run needs no setup, because the table stays renamed until TearDown.
TEST_F(BackupTest, ADatabaseFailureEndsTheRunNotTheProcess) {
    put("/a.txt", "a");
    pending("/a.txt", kelmApplianceLogFileCreated, 1);
    // The table goes while the first entry is copied: its row cannot be deleted.
    clock->onNextPause(
        [] { ASSERT_FALSE(common.db.Exec("rename table pending_backup to pending_backup_away").err); });
    kelmApplianceBackup(false);
    Strings got = broadcasts();
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_TRUE(got[1].starts_with("kelm_appliance_backup_failed ")) << got[1];
    EXPECT_EQ(got[2], "kelm_appliance_backup_finished");
    EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "Backup has an error");

    // Missing from the start: the reading of the entries fails.
    kelmApplianceBackup(false);
    got = broadcasts();
    // Three messages from each run, six in all, so the second run's are at 3 to 5. Its started
    // message shows that the rows are read only after the run has announced itself.
    ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[3], "kelm_appliance_backup_started");
    EXPECT_TRUE(got[4].starts_with("kelm_appliance_backup_failed ")) << got[4];
    EXPECT_EQ(got[5], "kelm_appliance_backup_finished");
    EXPECT_FALSE(common.kelmApplianceBackingup);
    EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "Backup has an error");
    // The lock is free again.
    EXPECT_TRUE(kelmApplianceLog.backingupSync.try_lock());
    // Gives back the lock that the successful try_lock above has just taken.
    kelmApplianceLog.backingupSync.unlock();
}

// Starts two runs and checks that the second sends nothing while the first holds the lock. With an
// empty storage and no rows there is no progress to report, so each run sends exactly two
// messages.
TEST_F(BackupTest, RunsStartedTogetherRunOneAfterTheOther) {
    // The first run is held in its closing pause until the test lets it go.
    std::promise<void> letGo;
    std::shared_future<void> go = letGo.get_future().share();
    // The hook waits on the future but does not get its value. If an assertion below returns
    // early, destroying letGo also makes the future ready, so the held run goes on and TearDown
    // does not hang.
    clock->onNextPause([go] { go.wait(); });
    vtest::OutputTap tap;
    startKelmApplianceBackup(false);
    startKelmApplianceBackup(true);
    // Both have begun; the second waits for the lock, so one broadcast so far.
    auto begun = [&] {
        const std::string out = tap.text();
        const size_t first = out.find("Started backing up");
        return first != std::string::npos && out.find("Started backing up", first + 1) != std::string::npos;
    };
    // Real time is used here because the fixture's clock moves only when something pauses.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!begun() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(begun());
    EXPECT_TRUE(common.kelmApplianceBackingup);
    ASSERT_TRUE(push.waitForRequests(1));
    EXPECT_EQ(broadcasts(), Strings{"kelm_appliance_backup_started"});
    letGo.set_value();
    waitKelmApplianceBackups();
    const Strings got = broadcasts();
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "kelm_appliance_backup_started");
    EXPECT_EQ(got[1], "kelm_appliance_backup_finished");
    EXPECT_EQ(got[2], "kelm_appliance_backup_started");
    EXPECT_EQ(got[3], "kelm_appliance_backup_finished");
    EXPECT_FALSE(common.kelmApplianceBackingup);
}

// The device is pulled while the run copies: as the watcher does it, the
// storage key is cleared, the device unmounted (df no longer lists it) and
// the mount point folder removed.
TEST_F(BackupTest, ADevicePulledDuringARunFailsItAndLeavesTheDataDiskAlone) {
    struct Case {
        const char* name;
        bool full;
    };
    // The first round ends with the device pulled, so each round has to restore the folder, the df
    // listing and the storage key before it starts.
    for (const Case c : {Case{"full", true}, Case{"incremental", false}}) {
        SCOPED_TRACE(c.name);
        fs::create_directories(root);
        fakes.program("df", dfListing({root}));
        common.props->SetString(backupStorageKey, root.string()).Flush();
        ASSERT_FALSE(common.db.Exec("delete from pending_backup").err);
        for (int i = 0; i < 12; ++i) {
            const std::string path = fmt::format("/.shared/d{}/f{:02}.txt", i % 3, i);
            put(path, "content");
            pending(path, kelmApplianceLogFileCreated, i);
        }
        const size_t before = push.requests().size();
        int copied = 0;
        std::function<void()> pullAfterTwo;
        // Arms itself again in the first two pauses and pulls the device in the third. This works
        // because the clock has already let go of the hook when it runs it.
        pullAfterTwo = [&] {
            // Copies pause after each block and at their end: the device goes
            // in the copying's third pause, once a file has reached it.
            if (++copied < 3) {
                clock->onNextPause(pullAfterTwo);
                return;
            }
            common.props->SetString(backupStorageKey, "").Flush();
            fakes.program("df", dfListing({}));
            fs::remove_all(root);
        };
        clock->onNextPause(pullAfterTwo);
        vtest::OutputTap tap;

        kelmApplianceBackup(c.full);

        // The mount point must stay gone. Had the run made it again, the remaining files would
        // have landed on the data disk under a folder that only looks like the device.
        EXPECT_FALSE(fs::exists(root));
        EXPECT_EQ(tree(storage / ".backup_restore"), Strings{});
        EXPECT_FALSE(common.kelmApplianceBackupLastResult);
        EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "Backup has an error");
        EXPECT_FALSE(common.kelmApplianceBackingup);
        Strings got = broadcasts();
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        // At least three, since a full run may have reported progress before the device went.
        // Therefore only the first message and the last two are compared.
        ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(got);
        EXPECT_EQ(got.front(), "kelm_appliance_backup_started");
        EXPECT_EQ(got[got.size() - 2], "kelm_appliance_backup_failed The backup storage '" + root.string() +
                                           "' is no longer the recorded backup device");
        EXPECT_EQ(got.back(), "kelm_appliance_backup_finished");
        EXPECT_TRUE(tap.waitFor("Backup has an error. The backup storage '" + root.string() + "' is no longer"));
        EXPECT_FALSE(tap.text().find("Backup has finished") != std::string::npos);
    }
}

// Takes away one sign of a device at a time: first the folder, while the key and df still name it,
// then the mount, while the key and the folder remain. The pending row must survive both runs, as
// nothing was saved.
TEST_F(BackupTest, TheRootIsNeverMadeAndAFolderLeftWhereTheDeviceWasIsNoDevice) {
    put("/a.txt", "a");
    pending("/a.txt", kelmApplianceLogFileCreated, 1);
    // Recorded and listed by df, but its folder is gone.
    fs::remove_all(root);
    kelmApplianceBackup(false);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "The backup stroage didn't attached");
    // A folder that df does not list as a mount is a folder of the data disk.
    fs::create_directories(root);
    fakes.program("df", dfListing({}));
    kelmApplianceBackup(true);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(common.kelmApplianceBackupLastError.get(), "The backup stroage didn't attached");
    EXPECT_EQ(pendingPaths(), Strings{"/a.txt"});
}

TEST_F(BackupTest, ASilentPushServerNeverHoldsARun) {
    push.hang();
    vtest::HttpReleaseAtEnd answer{push};
    for (int i = 0; i < 30; ++i) put(fmt::format("/f{:02}.txt", i), "x");
    // The sender has taken the start to the push server before the copies begin.
    clock->onNextPause([this] { ASSERT_TRUE(push.waitForRequests(1)); });
    // The run ends while its first broadcast is still unanswered.
    kelmApplianceBackup(true);
    EXPECT_TRUE(common.kelmApplianceBackupLastResult);
    EXPECT_FALSE(common.kelmApplianceBackingup);
    EXPECT_EQ(tree(root).size(), 30u);
    ASSERT_TRUE(push.waitForRequests(1));
    // Messages are posted one at a time: while the first has no answer, the others wait in the
    // queue.
    EXPECT_EQ(push.requests().size(), 1u);
    push.release();
    // The queue kept the newest progress: the oldest went when it was full.
    Strings want{"kelm_appliance_backup_started"};
    // The queue holds 16 messages and the finished one takes a place, which leaves 15 for
    // progress. The loop therefore starts at 30 - 15 + 1 = 16 and expects 16/30 to 30/30.
    const size_t kept = kelmApplianceBackupPushQueueSize - 1;
    for (size_t n = 30 - kept + 1; n <= 30; ++n) want.push_back(fmt::format("kelm_appliance_backup_progress {}/30", n));
    want.push_back("kelm_appliance_backup_finished");
    EXPECT_EQ(broadcasts(), want);
}

TEST_F(BackupTest, AfterAFailedPostTheRunSendsNoMoreProgress) {
    // Its first post times out; the push server answers the later ones.
    common.VornServerInfo.PushInfo.Timeout = 1;
    push.hang();
    vtest::HttpReleaseAtEnd answer{push};
    for (int i = 0; i < 5; ++i) put(fmt::format("/f{}.txt", i), "x");
    vtest::OutputTap tap;
    kelmApplianceBackup(true);
    EXPECT_TRUE(common.kelmApplianceBackupLastResult);
    // The server may answer again only after the first post has been given up; released sooner,
    // that post would succeed and the progress would be sent.
    ASSERT_TRUE(tap.waitFor("Can't post 'kelm_appliance_backup_started' to the push server."));
    push.release();
    EXPECT_EQ(broadcasts(), (Strings{"kelm_appliance_backup_started", "kelm_appliance_backup_finished"}));
    // The next run's progress goes again; its posts get the time a busy
    // machine may need.
    common.VornServerInfo.PushInfo.Timeout = 30;
    kelmApplianceBackup(true);
    const Strings got = broadcasts();
    // Two messages from the first run plus seven from this one: started, five of progress and
    // finished. Index 2 is the second started message, so index 3 is the first progress.
    ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[3], "kelm_appliance_backup_progress 1/5");
}

// 300 copies at 10 ms each make 3 s of clock time. The 2 s mark falls after about 200 of them, and
// a second report would be due only after the last copy.
TEST_F(BackupTest, AnIncrementalRunReportsProgressFromTwoSecondsOn) {
    // Each one-byte copy pauses once for its block, here 10 ms of the clock's
    // time; the flush at the end pauses too.
    clock->stretchPauses(10ms);
    for (int i = 0; i < 300; ++i) {
        const std::string path = fmt::format("/d{:03}/f.txt", i);
        put(path, "x");
        // The remainder keeps the seconds valid for 300 rows, so five rows share each time.
        pending(path, kelmApplianceLogFileCreated, i % 60);
    }
    kelmApplianceBackup(false);
    Strings progress;
    for (const std::string& b : broadcasts()) {
        // The prefix is 31 characters long with its space, so what remains is the bare percentage.
        if (b.starts_with("kelm_appliance_backup_progress ")) progress.push_back(b.substr(31));
    }
    // The first after 2 s of work, the next a second later would be past the end.
    ASSERT_EQ(progress.size(), 1u) << ::testing::PrintToString(progress);
    const double percent = std::strtod(progress[0].c_str(), nullptr);
    // The bounds admit 201 of 300 (67.0) and 202 of 300 (67.33), the first counts past the 2 s
    // mark, but not 200 (66.67) or 203 (67.67).
    EXPECT_GE(percent, 66.9);
    EXPECT_LE(percent, 67.4);
    EXPECT_EQ(infoLines().at(1), "Backing up(" + progress[0] + "%)...");
    EXPECT_TRUE(common.kelmApplianceBackupLastResult);
}

// Three bytes against two is an error, while abc against xyz passes, because only sizes are
// compared. A missing copy and a missing source are told apart by their messages.
TEST_F(BackupTest, VerificationComparesSizes) {
    put("/a.txt", "abc");
    putCopy("/a.txt", "ab");
    EXPECT_EQ(kelmApplianceVerifyBackupFile((storage / "a.txt").string(), (root / "a.txt").string()).text(),
              "Backup has been failed. The backuped file's size is not same with the source file");
    putCopy("/a.txt", "xyz");
    EXPECT_FALSE(kelmApplianceVerifyBackupFile((storage / "a.txt").string(), (root / "a.txt").string()));
    EXPECT_TRUE(kelmApplianceVerifyBackupFile((storage / "a.txt").string(), (root / "none.txt").string())
                    .text()
                    .starts_with("Backup has been failed. Can't get the destination file information to verify the "
                                 "backup. "));
    EXPECT_TRUE(kelmApplianceVerifyBackupFile((storage / "none.txt").string(), (root / "a.txt").string())
                    .text()
                    .starts_with("Can't get the source file information to verify the backuped file. "));
}

}  // namespace
}  // namespace vorn
