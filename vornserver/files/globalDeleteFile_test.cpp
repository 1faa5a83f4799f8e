/*
 * Runs globalDeleteFile against real files under a case folder and a real database, and compares
 * what is left on disk with the trash rows, the logged actions, the revision rows, the
 * notifications and the refusal texts. Most cases put files, switch modes in the global `common`
 * or take locks in the shared state, then call del(), which fills in the fixture's session. Since
 * the policy checks run in a fixed order before the way of deleting is chosen, many cases repeat a
 * refusal with the forced flag set. Moves, the delete prediction and the wire transactions are
 * checked beside the delete where they must agree with it.
 */
#include "vornserver/files/globalDeleteFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "testing/folderFlipper.h"
#include "testing/serverTr.h"
#include "vesk/crypto/hash.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/core/common.h"
#include "vornserver/files/fileOps_testing.h"
#include "vornserver/files/globalMoveFile.h"
#include "vornserver/files/trDeleteFile.h"
#include "vornserver/files/trIsCanDelete.h"
#include "vornserver/files/trMoveFile.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/schema/tables.h"
#include "vornserver/storage/freeze.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vtest::sqlExec;

// The session `s` supplies both the separate ID arguments and the session object of del(), so
// checks that read either one see the same user. A case that needs the two to differ calls
// globalDeleteFile directly.
class DeleteTest : public vtest::FileOpTest {
protected:
    // A delete of `below` (under this case's folder) into the trash folder
    // `trash` (under it too) by the session.
    fileLevel del(const std::string& below, bool silence = false, bool force = false, const std::string& trash = "trash",
                  const std::string& folderID = "7") {
        // The fixed "3" is the trash ID and ends in fi_folderid; `folderID` ends in ti_destid,
        // where an empty one is stored as "0". The empty first argument is read only by the
        // ransomware check in hardDelete.
        return globalDeleteFile("", s.sessionID, s.userID, rel(below), s.orgID, rel(trash), "3", folderID, silence,
                                force, s.clientAddress, 0, s);
    }
    // With the rule on, hardDelete refuses a covered file unless the user holds its lock or it is
    // co-authored, pair-locked or created by the session. Cases about something else switch it off
    // first.
    void ransomwareRule(bool on) { common.VornServerInfo.ServerInfo.ManualLockMode = on; }
};

// The number goes before the extension: the second a.txt becomes a(1).txt, the third a(2).txt, and
// a name without an extension simply gets it at the end, as in a(1).
TEST_F(DeleteTest, NamesInTheTrashNeverClash) {
    for (int i = 0; i < 3; ++i) {
        // Each round writes other contents, so the reads below tell which delete ended under which
        // name. They are two bytes long, which is the size the trash row must show.
        put("docs/a.txt", "v" + std::to_string(i));
        ASSERT_TRUE(del("docs/a.txt").ok());
    }
    put("docs/a", "plain");
    // This file lies in the trash without a trash_info row, so the free name has to be found on
    // the disk and not from the table.
    put("trash/a", "taken");
    ASSERT_TRUE(del("docs/a", false, false, "trash", "").ok());

    EXPECT_EQ(vtest::readFile(root() + "/trash/a.txt"), "v0");
    EXPECT_EQ(vtest::readFile(root() + "/trash/a(1).txt"), "v1");
    EXPECT_EQ(vtest::readFile(root() + "/trash/a(2).txt"), "v2");
    EXPECT_EQ(vtest::readFile(root() + "/trash/a(1)"), "plain");
    // ti_fullpath holds the number removeTrashFiles returned, so sorting by it is expected to give
    // the order of the deletes.
    EXPECT_EQ(rows("select ti_path from trash_info order by ti_fullpath"),
              (std::vector<std::string>{"a.txt", "a(1).txt", "a(2).txt", "a(1)"}));
    EXPECT_EQ(rows("select ti_destid from trash_info order by ti_fullpath"),
              (std::vector<std::string>{"7", "7", "7", "0"}));
    EXPECT_EQ(rows("select concat(ui_userid, ' ', fi_folderid, ' ', ti_destpath, ' ', ti_trashpath, ' ', "
                   "ti_isfolder, ' ', ti_size) from trash_info order by ti_fullpath limit 1"),
              (std::vector<std::string>{"u1 3 " + root() + "/docs/a.txt " + root() + "/trash/a.txt 0 2"}));
    EXPECT_EQ(actions(), (std::vector<std::string>{"TR", "TR", "TR", "TR"}));
    // The front entry belongs to the last delete and carries the name really taken, a(1), not the
    // one first asked for.
    EXPECT_EQ(notified().front(), "/moveDoc " + root() + "/docs/a " + root() + "/trash/a(1)");
}

// Two users delete same-named items into one trash at the same moment, round
// after round: every item arrives whole under a name of its own, with one row
// per trash name.
TEST_F(DeleteTest, SimultaneousDeletesIntoOneTrashLoseNothing) {
    // The second user needs a session object and a registered session ID of its own, because
    // globalDeleteFile checks that the ID belongs to the user before it touches the disk.
    session other;
    other.userID = "u2";
    other.orgID = s.orgID;
    other.corporationID = s.corporationID;
    other.clientAddress = "127.0.0.2:5000";
    other.logined = true;
    other.sessionID = otherSession;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        // Even rounds delete a file and odd ones a folder, 20 of each. All rounds share one trash,
        // so the names in use pile up: round 0 takes f.txt and f(1).txt, and round 2 has to go on
        // from there.
        const bool folders = round % 2 == 1;
        const std::string item = folders ? "d" : "f.txt";
        const std::string inside = folders ? "/in.txt" : "";
        // User and round are written into the contents, so an item that was overwritten or merged
        // into another is missed in the final comparison.
        put("a" + std::to_string(round) + "/" + item + inside, "A" + std::to_string(round));
        put("b" + std::to_string(round) + "/" + item + inside, "B" + std::to_string(round));
        std::atomic<int> ready{0};
        const auto run = [&](session& who, const std::string& folder) {
            // Both sides count themselves in and wait until the count is 2, so neither starts its
            // delete before the other thread is running. Without this the first would often be
            // done before the second began.
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            return globalDeleteFile("", who.sessionID, who.userID, rel(folder + "/" + item), who.orgID, rel("trash"),
                                    "3", "7", false, false, who.clientAddress, 0, who);
        };
        fileLevel first, second;
        std::thread t([&] { second = run(other, "b" + std::to_string(round)); });
        // This thread does one of the two deletes itself. The join has to come before `second` is
        // read and before `ready` goes out of scope.
        first = run(s, "a" + std::to_string(round));
        t.join();
        ASSERT_TRUE(first.ok()) << first.err.text();
        ASSERT_TRUE(second.ok()) << second.err.text();
    }
    // A multiset also shows a content that arrived twice. The walk is recursive because a trashed
    // folder keeps its file one level down.
    std::multiset<std::string> contents;
    for (const auto& e : fs::recursive_directory_iterator(root() + "/trash")) {
        if (e.is_regular_file()) contents.insert(vtest::readFile(e.path()));
    }
    std::multiset<std::string> want;
    for (int round = 0; round < rounds; ++round) {
        want.insert("A" + std::to_string(round));
        want.insert("B" + std::to_string(round));
    }
    EXPECT_EQ(contents, want);
    EXPECT_EQ(rows("select count(*) from trash_info"), (std::vector<std::string>{std::to_string(2 * rounds)}));
    // The row count alone would pass if two rows named the same target, so the distinct trash
    // paths must come to 80 as well.
    EXPECT_EQ(rows("select count(distinct ti_trashpath) from trash_info"),
              (std::vector<std::string>{std::to_string(2 * rounds)}));
}

// The files are trashed first and the folder after them. One row, that of the folder, must remain,
// and the earlier files must lie inside the trashed folder, so that the folder is whole again as
// one item.
TEST_F(DeleteTest, FolderTrashedAfterFilesInsideItGathersThemAgain) {
    put("proj/one.txt", "1");
    put("proj/two.txt", "2");
    put("proj/sub/three.txt", "3");
    ASSERT_TRUE(del("proj/one.txt").ok());
    ASSERT_TRUE(del("proj/sub/three.txt").ok());
    ASSERT_TRUE(del("proj").ok());

    EXPECT_EQ(rows("select ti_path from trash_info"), (std::vector<std::string>{"proj"}));
    EXPECT_EQ(rows("select ti_isfolder from trash_info"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(vtest::readFile(root() + "/trash/proj/one.txt"), "1");
    EXPECT_EQ(vtest::readFile(root() + "/trash/proj/two.txt"), "2");
    // three.txt was deleted from proj/sub but is gathered directly under proj: it goes by its name
    // in the trash, not by its old place below the folder.
    EXPECT_EQ(vtest::readFile(root() + "/trash/proj/three.txt"), "3");
    EXPECT_FALSE(exists(root() + "/proj"));
}

// Revisions follow what goes into the trash, and leave with what goes for good.
TEST_F(DeleteTest, RevisionsFollowIntoTheTrash) {
    const std::string inFolder = put("rev/dir/x.txt"), single = put("rev/y.txt");
    addRevision(inFolder, 1);
    addRevision(single, 1);
    // Revision rows are keyed by the full path. Deleting the folder must rewrite the row of the
    // file below it, not just rows that match the deleted path itself.
    ASSERT_TRUE(del("rev/dir").ok());
    ASSERT_TRUE(del("rev/y.txt").ok());
    EXPECT_EQ(revisionCount(inFolder), 0);
    EXPECT_EQ(revisionCount(single), 0);
    EXPECT_EQ(revisionCount(root() + "/trash/dir/x.txt"), 1);
    EXPECT_EQ(revisionCount(root() + "/trash/y.txt"), 1);
}

TEST_F(DeleteTest, VaultModesRecordInTheVaultTrash) {
    // In this mode recordTrashMove writes the vault_trash row and returns early, which is why
    // trash_info must stay empty at the end.
    common.VornServerInfo.ServerInfo.VaultMode = true;
    put("v/doc.txt", "12345");
    ASSERT_TRUE(del("v/doc.txt").ok());
    EXPECT_EQ(rows("select concat(user_id, ' ', original_path, ' ', trash_path, ' ', is_directory, ' ', size) "
                   "from vault_trash"),
              (std::vector<std::string>{"u1 " + root() + "/v/doc.txt " + root() + "/trash/doc.txt 0 5"}));
    EXPECT_TRUE(rows("select ti_path from trash_info").empty());
}

// Which deletes are for good, which write "RM", and which take the revisions.
// The small appliance keeps no revision_info table (this database has one), so
// its deletes leave revision rows alone whichever way they go; its "RM" goes
// to the backup change log instead of data_log.
TEST_F(DeleteTest, HardDeleteMatrix) {
    // The appliance rows of the matrix log into this table, so it has to exist before they run;
    // "if not exists" lets the case run where it is already there.
    sqlExec("create table if not exists pending_backup(hash bigint not null, path text not null, kind smallint not "
            "null, modified_at datetime not null, `ignore` smallint null default 0, primary key(hash)) "
            "engine=InnoDB default charset=utf8");
    // The files below are neither locked nor registered as created, so with the rule on hardDelete
    // would refuse them.
    ransomwareRule(false);
    // hardDelete writes "RM" only for a silent delete, so the forced row expects no action while
    // silent with forced does. "appliance forced" also goes through hardDelete and its
    // revision::Remove call, yet its revision row must stay.
    const struct {
        const char* name;
        bool silence, force, kelmAppliance;
        std::vector<std::string> actions;
        bool revisionsGone;
    } cases[] = {
        {"forced", false, true, false, {}, true},
        {"silent", true, false, false, {"RM"}, true},
        {"silent and forced", true, true, false, {"RM"}, true},
        {"appliance", false, false, true, {}, false},
        {"appliance forced", false, true, true, {}, false},
    };
    for (const auto& c : cases) {
        // The checks read the whole tables, so rows left by the previous case would count for this
        // one.
        sqlExec("delete from data_log");
        sqlExec("delete from trash_info");
        const std::string f = put(std::string("hard/") + c.name + ".txt");
        addRevision(f, 1);
        // The mode is on for the delete alone and is off again before the ASSERT, which could
        // leave the test at once.
        common.VornServerInfo.ServerInfo.KelmApplianceMode = c.kelmAppliance;
        fileLevel done = del(std::string("hard/") + c.name + ".txt", c.silence, c.force);
        common.VornServerInfo.ServerInfo.KelmApplianceMode = false;
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.err.text();
        EXPECT_FALSE(exists(f)) << c.name;
        EXPECT_TRUE(rows("select ti_path from trash_info").empty()) << c.name;
        EXPECT_EQ(actions(), c.actions) << c.name;
        EXPECT_EQ(revisionCount(f), c.revisionsGone ? 0 : 1) << c.name;
        const std::vector<std::string> told = notified();
        // The notification is looked for anywhere in the list, so the check does not depend on
        // what else was told or in which order.
        EXPECT_NE(std::find(told.begin(), told.end(), "/deleteDoc " + f), told.end()) << c.name;
    }
}

TEST_F(DeleteTest, RansomwareRuleOnSilentDeletes) {
    ransomwareRule(true);
    const std::string mine = put("r/mine.txt"), plain = put("r/plain.txt"), made = put("r/made.txt");
    // The lock exempts the file because hardDelete compares its holder with the session's user.
    // The created file is exempt by its registration under the same session ID that del() passes.
    ASSERT_EQ(lockFile(mine, "u1", s.sessionID, false), 1);
    ASSERT_TRUE(registerCreatedFile(s.sessionID, made, false, 3600));

    EXPECT_TRUE(del("r/mine.txt", true).ok());
    fileLevel refused = del("r/plain.txt", true);
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Access denied '" + plain + "' by policy to prevent ransomware");
    EXPECT_TRUE(exists(plain));
    EXPECT_TRUE(del("r/made.txt", true).ok());
    EXPECT_FALSE(exists(made));
}

TEST_F(DeleteTest, LocksDecideBeforeTheWay) {
    ransomwareRule(false);
    const std::string other = put("l/other.txt"), mine = put("l/mine.txt");
    // A lock is taken for a user and a session together, so the other user's lock names that
    // user's session.
    ASSERT_EQ(lockFile(other, "u2", otherSession, false), 1);
    ASSERT_EQ(lockFile(mine, "u1", s.sessionID, false), 1);

    // Another user's lock stops even a forced delete.
    fileLevel refused = del("l/other.txt", false, true);
    // This refusal comes from isLockedPath, which runs before the way of deleting is chosen and
    // therefore also stops a forced delete.
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Requested deleting a file '" + other + "' but it's locked");
    EXPECT_TRUE(exists(other));

    // The user's own lock: not into the trash, but for good when forced.
    refused = del("l/mine.txt");
    // The text matches the one above but comes from a later check. isLockedPath lets the holder
    // pass, then any lock holder at all, even the user, bars the way into the trash.
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Requested deleting a file '" + mine + "' but it's locked");
    EXPECT_TRUE(del("l/mine.txt", false, true).ok());
    EXPECT_FALSE(exists(mine));
    // The lock has to go with the file; a new file made at this path would otherwise start out
    // locked.
    EXPECT_EQ(whoisLockedFile(mine), "");
}

TEST_F(DeleteTest, SecondDeleteFailsAtTheStat) {
    put("twice.txt");
    ASSERT_TRUE(del("twice.txt").ok());
    fileLevel again = del("twice.txt");
    // The earlier checks let a missing path through, and holding or reading the entry is what
    // fails, with level 2 rather than the 1 of a policy refusal.
    EXPECT_EQ(again.level, 2);
    // rfind from position 0 tests for a prefix, since the rest of the text holds the path and the
    // system's error text.
    EXPECT_EQ(again.err.text().rfind("Can't get an attribute information of the file", 0), 0u) << again.err.text();
}

TEST_F(DeleteTest, ForcedFolderDeleteLeavesWhatALinkPointsTo) {
    ransomwareRule(false);
    vtest::TempDir outside;
    vtest::writeFile(outside / "keep.txt", "keep");
    put("linked/own.txt");
    // The link leads out of the storage. Removing the tree must take away the link as an entry and
    // not descend into the folder behind it.
    fs::create_directory_symlink(outside.path(), root() + "/linked/out");
    ASSERT_TRUE(del("linked", false, true).ok());
    EXPECT_FALSE(exists(root() + "/linked"));
    EXPECT_EQ(vtest::readFile(outside / "keep.txt"), "keep");
}

TEST_F(DeleteTest, SecretFoldersAndTrashFoldersInThem) {
    sqlExec("insert into secret_folder_master(id, orgid, path) values(1, 'A', ?)", {root() + "/SECRET_hr"});
    // With u1 let in, neither refusal below is for lack of access: an admitted user still can't
    // delete an item inside a secret folder, nor use a folder in it as the trash.
    sqlExec("insert into secret_folder_users(id, userid) values(1, 'u1')");
    put("SECRET_hr/pay.xls");
    fileLevel refused = del("SECRET_hr/pay.xls");
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(),
              "The path '" + root() + "/SECRET_hr/pay.xls' is a secret folder then, the secret folder can't be deleted");

    put("open.txt");
    // SECRET_hr/trash does not exist yet. trashMove judges the folder before it opens or makes it,
    // so the refusal comes ahead of any change on disk.
    refused = del("open.txt", false, false, "SECRET_hr/trash");
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "The trash folder '" + root() + "/SECRET_hr/trash' can't be accessed by the user");
    EXPECT_TRUE(exists(root() + "/open.txt"));
}

// A link to a secret folder, or to one of its ancestors, gives no way round it,
// and a folder that holds a secret folder the user may not enter is not
// deleted, moved or predicted deletable; the admitted user still works there.
TEST_F(DeleteTest, SecretFoldersThroughLinksAndAncestors) {
    sqlExec("insert into secret_folder_master(id, orgid, path) values(1, 'A', ?)", {root() + "/dept/SECRET_hr"});
    sqlExec("insert into secret_folder_users(id, userid) values(1, 'u2')");
    const std::string pay = put("dept/SECRET_hr/pay.xls", "salary");
    put("probe/keep.txt");
    // Relative to probe, this link leads to dept, an ancestor of the secret folder, while hrlink
    // leads straight to the secret folder. The two reach it in different ways.
    fs::create_directory_symlink("../dept", root() + "/probe/dlink");
    fs::create_directory_symlink(root() + "/dept/SECRET_hr", root() + "/hrlink");

    for (const std::string& through : {root() + "/probe/dlink/SECRET_hr/pay.xls", root() + "/hrlink/pay.xls",
                                       root() + "/probe/dlink/SECRET_hr"}) {
        EXPECT_FALSE(isAccessiblePathEx("A", "u1", through)) << through;
        EXPECT_TRUE(isAccessiblePathEx("A", "u2", through)) << through;
    }
    // The first two targets lie in the secret folder once the link is resolved; dept is not secret
    // itself but would take the secret folder along.
    for (const char* target : {"probe/dlink/SECRET_hr", "probe/dlink/SECRET_hr/pay.xls", "dept"}) {
        SCOPED_TRACE(target);
        for (bool force : {false, true}) {
            fileLevel refused = del(target, false, force);
            EXPECT_EQ(refused.level, 1);
            // The refusal names the path as the client asked for it, link included, and not the
            // resolved place.
            EXPECT_EQ(refused.err.text(), "The path '" + root() + "/" + target +
                                              "' is a secret folder then, the secret folder can't be deleted");
        }
        EXPECT_FALSE(isCanDelete(s, root() + "/" + target));
    }
    fileLevel moved = globalMoveFile(root() + "/dept", "", root() + "/probe/away", "", s.sessionID, false, false, "u1",
                                     "A", "", 0, 3600, &s);
    EXPECT_EQ(moved.level, 1);
    EXPECT_EQ(vtest::readFile(pay), "salary");
    EXPECT_FALSE(exists(root() + "/probe/away"));
    EXPECT_TRUE(rows("select ti_path from trash_info").empty());

    // The link itself is the user's: it goes into the trash as a link.
    ASSERT_TRUE(del("probe/dlink").ok());
    // is_symlink looks at the entry without following it, so it proves that the link moved and not
    // the folder behind it.
    EXPECT_TRUE(fs::is_symlink(root() + "/trash/dlink"));
    EXPECT_EQ(vtest::readFile(pay), "salary");
    // So does a link straight to the secret folder: as itself it is neither
    // the folder nor holds it.
    ASSERT_TRUE(del("hrlink").ok());
    EXPECT_TRUE(fs::is_symlink(root() + "/trash/hrlink"));
    EXPECT_EQ(vtest::readFile(pay), "salary");

    // The admitted user moves the folder that holds it.
    s.userID = "u2";
    EXPECT_TRUE(isCanDelete(s, root() + "/dept"));
    // The session ID is left empty because the fixture's ID is registered for u1, and this move is
    // made as u2.
    fileLevel admitted =
        globalMoveFile(root() + "/dept", "", root() + "/dept2", "", "", false, false, "u2", "A", "", 0, 3600, &s);
    EXPECT_TRUE(admitted.ok()) << admitted.err.text();
    s.userID = "u1";
}

// Deletes into a trash folder that keeps turning into a link to a secret
// folder the user may not enter: whatever the moment, the item goes into the
// user's own trash folder or stays, and nothing lands in the secret folder.
TEST_F(DeleteTest, AFlippingTrashFolderNeverTakesTheItemIntoASecretFolder) {
    sqlExec("insert into secret_folder_master(id, orgid, path) values(1, 'A', ?)", {root() + "/dept/SECRET_hr"});
    sqlExec("insert into secret_folder_users(id, userid) values(1, 'u2')");
    const std::string pay = put("dept/SECRET_hr/pay.xls", "salary");
    fs::create_directories(root() + "/probe/mid");
    // Both names lie in probe, so the relative link still leads to the secret folder when it
    // stands under the name mid.
    fs::create_directory_symlink("../dept/SECRET_hr", root() + "/probe/flip");
    const auto entriesOf = [](const std::string& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };

    vtest::FolderFlipper flipper(root() + "/probe/mid", root() + "/probe/flip");
    flipper.start();
    int trashed = 0;
    // A refused delete is a valid outcome of a round, so it is only counted. The file is written
    // anew each time, whether the last one was trashed or stayed.
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        put("docs/f.txt", "own");
        if (del("docs/f.txt", false, false, "probe/mid").ok()) ++trashed;
        // pay.xls is the one entry that belongs here; a second one would be an item that followed
        // the link.
        ASSERT_EQ(entriesOf(root() + "/dept/SECRET_hr"), 1);
    }
    flipper.stop();
    // Without enough swaps during the loop the deletes would have met a steady folder and the case
    // would prove nothing.
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(trashed, 0);  // the control: the item goes into the trash while it is the user's
    EXPECT_EQ(vtest::readFile(pay), "salary");
}

TEST_F(DeleteTest, RefusalsChangeNothing) {
    const std::string f = put("w/worm.txt");
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    // The WORM check stands before the choice between trash and removal for good, so all four
    // combinations must get the same refusal.
    for (bool silence : {false, true}) {
        for (bool force : {false, true}) {
            fileLevel refused = del("w/worm.txt", silence, force);
            EXPECT_EQ(refused.level, 1);
            EXPECT_EQ(refused.err.text(), "Requested deleting a file '" + f +
                                              "' rejected because of the server running as Native WORM mode");
        }
    }
    // The WORM check asks for both flags, so clearing this one is enough to lift it for the steps
    // below.
    common.VornServerInfo.ServerInfo.KelmWendalMode = false;

    common.kelmApplianceBackingup = true;
    fileLevel busy = del("w/worm.txt");
    common.kelmApplianceBackingup = false;
    EXPECT_EQ(busy.level, 2);
    EXPECT_EQ(busy.err.text(), "'worm.txt' has been locked due to backing up the storage");

    // The row makes the folder w a shared one. The shared check is made for directories only, so
    // the delete must name w and not the file in it.
    sqlExec("insert into linkdir_info(fullpath) values(?)", {root() + "/w"});
    fileLevel shared = del("w");
    EXPECT_EQ(shared.level, 1);
    EXPECT_EQ(shared.err.text(), "The client requested delete a folder 'w' but the folder is the shared folder");
    // A shared-folder check that cannot be made refuses, the forced delete too.
    sqlExec("rename table linkdir_info to linkdir_info_away");
    // With its table renamed away isSharedPath can give no answer, and globalDeleteFile refuses
    // with level 3 instead of taking that for "not shared".
    for (bool force : {false, true}) {
        fileLevel unknown = del("w", false, force);
        EXPECT_EQ(unknown.level, 3);
        EXPECT_EQ(unknown.err.text(), "Can't check whether the folder 'w' is a shared folder, so it can't be deleted");
    }
    // The table must come back, or folder deletes in later cases would be refused too. The checks
    // in between are EXPECTs, so a failed one does not skip this line.
    sqlExec("rename table linkdir_info_away to linkdir_info");

    // A folder ID the trash row cannot take is refused before the move.
    for (const std::string id : {"abc", "12x", "99999999999"}) {
        // "abc" and "12x" are no whole numbers. 99999999999 fits 64 bits but exceeds INT32_MAX,
        // 2147483647, the upper bound globalDeleteFile accepts.
        fileLevel bad = del("w/worm.txt", false, false, "trash", id);
        EXPECT_EQ(bad.level, 3) << id;
        EXPECT_EQ(bad.err.text(), "Invalid request") << id;
    }

    EXPECT_TRUE(exists(f));
    EXPECT_TRUE(actions().empty());
    EXPECT_TRUE(rows("select ti_path from trash_info").empty());
    EXPECT_FALSE(exists(root() + "/trash/worm.txt"));
}

// A read-only drive: no delete, no move, and the prediction says no.
TEST_F(DeleteTest, ReadOnlyDrive) {
    const std::string f = put("ro/f.txt");
    // The ID is kept because the next lines clear it in the session object, while globalDeleteFile
    // still has to pass its check of the session with a registered one.
    const std::string registered = s.sessionID;
    common.VornServerInfo.ServerInfo.WardlynMode = true;
    s.sessionID.clear();  // no created files: the whole drive is read-only

    // The forced flag is set, so the case also shows that the read-only check comes before any
    // removal for good.
    fileLevel refused = globalDeleteFile("", registered, "u1", rel("ro/f.txt"), "A", rel("trash"), "", "", false,
                                         true, "", 0, s);
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Requested deleting a file '" + f +
                                      "' but the drive type is READONLY, so the request has been denied");
    refused = globalMoveFile(f, "", root() + "/ro/g.txt", "", registered, false, false, "u1", "A", "", 0, 3600, &s);
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Requested moving a file from '" + f + "' to '" + root() +
                                      "/ro/g.txt' but the drive type is READONLY, so the request has been denied");
    EXPECT_FALSE(isCanDelete(s, f));
    EXPECT_TRUE(exists(f));
}

TEST_F(DeleteTest, UnregisteredSessionIsRefused) {
    put("n.txt");
    // An empty session ID would skip the check altogether; only a non-empty one that is not
    // registered for the user gives this level 2 refusal.
    fileLevel refused =
        globalDeleteFile("", "999999", "u1", rel("n.txt"), "A", rel("trash"), "", "", false, false, "", 0, s);
    EXPECT_EQ(refused.level, 2);
    EXPECT_TRUE(exists(root() + "/n.txt"));
}

TEST_F(DeleteTest, PredictionOfADelete) {
    const std::string f = put("p/f.txt");
    EXPECT_TRUE(isCanDelete(s, f));
    ASSERT_EQ(lockFile(f, "u2", otherSession, false), 1);
    EXPECT_FALSE(isCanDelete(s, f));
    // A missing path is predicted as not deletable, in line with the failure a real delete of it
    // gives.
    EXPECT_FALSE(isCanDelete(s, root() + "/p/missing.txt"));
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    EXPECT_FALSE(isCanDelete(s, root() + "/p"));
}

// In a frozen folder nothing is deleted, and the prediction says so even where
// every later step would pass.
TEST_F(DeleteTest, FrozenFolders) {
    // Freeze works on these tables, so they are made when missing. frozen_folder is emptied here
    // and again at the end, so that no folder stays frozen from one case to another.
    for (const TableDefinition* t : {&tables::frozenFolder, &tables::freezeHistory,
                                     &tables::antiFreezeFolder}) {
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, t->name, t->definitions).err);
    }
    sqlExec("delete from frozen_folder");
    const std::string f = put("cold/f.txt"), g = put("warm/g.txt");
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    // globalDeleteFile looks at frozen folders only when the mode is on and the session has a
    // Freeze object, so both are set here.
    s.freeze = std::make_shared<Freeze>(common.db);
    ASSERT_FALSE(s.freeze->FreezeFolder(root() + "/cold", "u2"));
    s.freeze->resetFolders();

    EXPECT_FALSE(isCanDelete(s, f));
    EXPECT_FALSE(isCanDelete(s, root() + "/cold"));
    // The control: the mode alone refuses nothing, and a file outside the frozen folder stays
    // deletable.
    EXPECT_TRUE(isCanDelete(s, g));
    fileLevel refused = del("cold/f.txt", false, true);
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Requested deleting a file '" + f +
                                      "' rejected because of the folder where the place consists the file has been "
                                      "frozen");
    EXPECT_TRUE(exists(f));

    // A folder that holds the frozen one is not deleted or moved, and neither is
    // the frozen folder through a link to it.
    fs::create_directory_symlink(root() + "/cold", root() + "/coldlink");
    // The path as named lies outside cold. It is refused because IsFrozenFile is also given the
    // resolved path, which lies inside.
    refused = del("coldlink/f.txt", false, true);
    EXPECT_EQ(refused.level, 1);
    put("outer/inner/x.txt");
    ASSERT_FALSE(s.freeze->FreezeFolder(root() + "/outer/inner", "u2"));
    s.freeze->resetFolders();
    EXPECT_FALSE(isCanDelete(s, root() + "/outer"));
    // outer itself is not frozen; HoldsFrozenFolder finds outer/inner below it. A forced removal
    // would otherwise delete the frozen folder along with its parent.
    refused = del("outer", false, true);
    EXPECT_EQ(refused.level, 1);
    EXPECT_EQ(refused.err.text(), "Requested deleting a file '" + root() +
                                      "/outer' rejected because of the folder where the place consists the file has "
                                      "been frozen");
    fileLevel moved = globalMoveFile(root() + "/outer", "", root() + "/moved", "", s.sessionID, false, false, "u1",
                                     "A", "", 0, 3600, &s);
    EXPECT_EQ(moved.level, 1);
    EXPECT_TRUE(exists(root() + "/outer/inner/x.txt"));
    EXPECT_TRUE(s.freeze->IsFrozenFolder(root() + "/outer/inner"));
    sqlExec("delete from frozen_folder");
}

// The transactions refuse what names no path inside the storage before any
// check, and answer the operations' levels in the user's name.
TEST_F(DeleteTest, TransactionsAnswerForTheOperations) {
    using vtest::flag;
    using vtest::i64;
    using vtest::text;
    put("t/a.txt");
    auto d101 = [&](const std::string& path, const std::string& sessionID, const std::string& trash) {
        auto t = std::make_unique<trDeleteFile>();
        // The values go by position, in the transaction's own order of request variables. runTr
        // must succeed even for a refused delete, because a refusal is an answer too and shows in
        // result and resultText.
        EXPECT_TRUE(vtest::runTr(*t, s, "D101",
                                 {text(path), text(sessionID), flag(false), flag(false), text(trash), text(""),
                                  text("3"), text(""), i64(0), text("")}));
        return t;
    };
    auto m101 = [&](const std::string& from, const std::string& to) {
        auto t = std::make_unique<trMoveFile>();
        EXPECT_TRUE(vtest::runTr(*t, s, "M101",
                                 {text(from), text(to), text(s.sessionID), flag(false), flag(false), i64(0),
                                  text(""), text(""), text("")}));
        return t;
    };
    // An empty session ID is refused here although globalDeleteFile itself accepts one. The last
    // case names the storage root, which must not be deletable.
    const struct {
        std::string path, sessionID, trash;
    } refusedDeletes[] = {
        {"", s.sessionID, rel("trash")},
        {rel("t/a.txt"), "", rel("trash")},
        {"/../../etc/passwd", s.sessionID, rel("trash")},
        {rel("t/a.txt"), s.sessionID, "/../../tmp"},
        {"/", s.sessionID, rel("trash")},
    };
    for (const auto& c : refusedDeletes) {
        auto t = d101(c.path, c.sessionID, c.trash);
        EXPECT_EQ(t->result.v, "0") << c.path << " " << c.trash;
        // The bare text, without the "User[(u1)]" prefix, shows that the transaction refused by
        // itself; failures of the operation carry the prefix, as the last check shows.
        EXPECT_EQ(t->resultText.v, "Invalid request") << c.path << " " << c.trash;
    }
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"", rel("t/b.txt")}, {rel("t/a.txt"), ""}, {rel("t/a.txt"), "/../../tmp/a.txt"}}) {
        auto t = m101(from, to);
        EXPECT_EQ(t->result.v, "0") << from << " " << to;
        EXPECT_EQ(t->resultText.v, "User[(u1)]: Invalid request") << from << " " << to;
    }
    EXPECT_TRUE(exists(root() + "/t/a.txt"));

    trIsCanDelete ask;
    ASSERT_TRUE(vtest::runTr(ask, s, "I101", {text(rel("t/a.txt"))}));
    EXPECT_EQ(ask.result.v, "1");
    // `result` tells that the question was answered, `canDelete` what the answer is.
    EXPECT_EQ(ask.canDelete.v, "1");

    // The steps build on one another: b.txt exists only through this move, is then trashed, and
    // the second delete of it must fail.
    auto moved = m101(rel("t/a.txt"), rel("t/b.txt"));
    EXPECT_EQ(moved->result.v, "1");
    EXPECT_EQ(moved->resultText.v, "success");
    auto deleted = d101(rel("t/b.txt"), s.sessionID, rel("trash"));
    EXPECT_EQ(deleted->result.v, "1");
    EXPECT_TRUE(exists(root() + "/trash/b.txt"));
    auto again = d101(rel("t/b.txt"), s.sessionID, rel("trash"));
    EXPECT_EQ(again->result.v, "0");
    EXPECT_EQ(again->resultText.v.rfind("User[(u1)]: Can't get an attribute information of the file '", 0), 0u)
        << again->resultText.v;
}

}  // namespace
}  // namespace vorn
