/*
 * Drives the lock, unlock and query functions against real files, the in-process maps and the
 * database tables, and compares all of them after each step. The fixture turns memory and rows
 * into sorted "user path" lines, so that equality of two lists means that they agree. Tables of
 * cases cover the answer codes; the later tests cover folders, links, failing statements and
 * threads. A test first registers the sessions it locks with, because a lock that writes a row is
 * refused without one.
 */
#include "vornserver/state/lockFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "vesk/base/fd.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/holdfile.h"
#include "vornserver/state/holds.h"
#include "vornserver/state/sessionRegistry.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

// The helpers that read memory take globalSync themselves, so a test must not call them while it
// holds a globalGuard of its own.
class LockTest : public vtest::StateTest {
protected:
    std::string holderOf(const std::string& path) { return hqWhoisLockedFile(path); }
    // User and path are joined into one string with a space, the same form that lockMemory() and
    // lines() build, so the lists compare directly.
    std::vector<std::string> lockRows() { return sortedRows("select concat(user_id, ' ', file) from lock_file"); }
    std::vector<std::string> accessRows() {
        return sortedRows("select concat(user_id, ' ', path) from access_file");
    }
    // Every lock in memory as "user path", sorted like lockRows().
    std::vector<std::string> lockMemory() {
        globalGuard held;
        std::vector<std::string> out;
        for (const auto& [path, info] : lockFiles) out.push_back(info.userID + " " + path);
        // The map has no fixed order, so without sorting the comparison would fail at random.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> markMemory() {
        globalGuard held;
        std::vector<std::string> out;
        for (const auto& [path, info] : accessFiles) {
            // One line for each user with a mark on the path. Several rows for one mark would
            // therefore show up as a difference from accessRows().
            for (const auto& [user, session] : info.users) out.push_back(user + " " + path);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // A mark as a lock in access mode leaves it: in memory and as a row.
    void giveMark(const std::string& path, const std::string& user) {
        {
            // The inner block gives globalSync back before the statement runs.
            globalGuard held;
            (void)accessFile(path, user, "");
        }
        ASSERT_FALSE(
            common.db.Exec("insert into access_file(user_id, path, since) values(?, ?, now())", user, path).err);
    }
    // Keeps the order of the paths it is given, so callers list them already sorted.
    std::vector<std::string> lines(const std::string& user, std::vector<std::string> paths) {
        std::vector<std::string> out;
        for (auto& p : paths) out.push_back(user + " " + p);
        return out;
    }
};

TEST_F(LockTest, LockTable) {
    // The last column separates access mode from co-authoring: both tolerate a foreign lock with
    // 0, but only access mode leaves the requester a mark and a row.
    struct Case {
        bool accessMode;
        bool coauthor;
        std::string holder;  // locked before, without access mode; empty: not locked
        std::string requester;
        int64_t code;
        std::string holderAfter;
        std::vector<std::string> accessAfter;  // users with a mark and a row
    } cases[] = {
        {false, false, "", "u1", 1, "u1", {}},     {false, false, "u1", "u1", -2, "u1", {}},
        {false, false, "u1", "u2", -2, "u1", {}},  {true, false, "", "u1", 1, "u1", {"u1"}},
        {true, false, "u1", "u2", 0, "u1", {"u2"}}, {true, false, "u1", "u1", 0, "u1", {"u1"}},
        {false, true, "u1", "u2", 0, "u1", {}},    {false, true, "", "u2", 1, "u2", {}},
        {true, true, "u1", "u2", 0, "u1", {"u2"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Clears the state between cases, so a lock from the case before cannot decide this one.
        reset();
        SCOPED_TRACE(testing::Message() << "case " << n);
        // The number is raised here, after the trace has printed it, so the trace and the file's
        // name show the same number.
        std::string doc = file("t" + std::to_string(n++) + ".doc");
        std::string session = hqRegisterClientSession(c.requester, "a", "m", "");
        if (c.coauthor) {
            ASSERT_TRUE(hqSetCoauthorFile(doc, "owner", true));
        }
        if (!c.holder.empty()) {
            // The holder locks under a session of its own and without access mode, so any mark
            // found later comes from the request being tested.
            ASSERT_EQ(hqLockFile(doc, c.holder, hqRegisterClientSession(c.holder, "a", "m", ""), true, false), 1);
        }
        EXPECT_EQ(hqLockFile(doc, c.requester, session, true, c.accessMode), c.code);
        EXPECT_EQ(holderOf(doc), c.holderAfter);
        // In every case the file ends up locked, by the requester or by the earlier holder, so
        // exactly one row is expected.
        EXPECT_EQ(lockRows(), lines(c.holderAfter, {doc}));
        std::vector<std::string> marks;
        for (const auto& u : c.accessAfter) marks.push_back(u + " " + doc);
        EXPECT_EQ(accessRows(), marks);
        // Memory is checked against the same list as the rows, so a mark without a row, or the
        // reverse, fails the case.
        EXPECT_EQ(markMemory(), marks);
    }
}

TEST_F(LockTest, UnlockTable) {
    // The codes tell whether a lock was found. With u1 as holder and u2 asking in access mode the
    // answer is 1, though only u2's mark goes and u1 keeps the lock. With no lock at all the same
    // request answers 0.
    struct Case {
        bool accessMode;
        bool coauthor;
        // Makes a difference for a file that is not locked: -1 becomes 1.
        bool ignoreError;
        std::string holder;
        std::vector<std::string> marks;  // users with an access mark before
        // Empty in one case: it then unlocks whoever holds the file.
        std::string requester;
        int64_t code;
        std::string holderAfter;
        std::vector<std::string> marksAfter;
    } cases[] = {
        {false, false, false, "", {}, "u1", -1, "", {}},
        {false, false, true, "", {}, "u1", 1, "", {}},
        {true, false, false, "", {}, "u1", 0, "", {}},
        {false, true, false, "", {}, "u1", 0, "", {}},
        {false, false, false, "u1", {}, "u1", 1, "", {}},
        {false, false, false, "u1", {}, "", 1, "", {}},
        {false, false, false, "u1", {}, "u2", -1, "u1", {}},
        {true, false, false, "u1", {"u2"}, "u2", 1, "u1", {}},
        {true, false, false, "u1", {"u1", "u2"}, "u1", 1, "", {"u2"}},
        {false, true, false, "u1", {}, "u2", 1, "u1", {}},
        {true, false, false, "", {"u2"}, "u2", 0, "", {}},
        {false, false, false, "u1", {"u1"}, "u1", 1, "", {"u1"}},  // marks stay outside access mode
    };
    int n = 0;
    for (const Case& c : cases) {
        reset();
        SCOPED_TRACE(testing::Message() << "case " << n);
        std::string doc = file("u" + std::to_string(n++) + ".doc");
        if (c.coauthor) {
            ASSERT_TRUE(hqSetCoauthorFile(doc, "owner", true));
        }
        if (!c.holder.empty()) {
            ASSERT_EQ(hqLockFile(doc, c.holder, hqRegisterClientSession(c.holder, "a", "m", ""), true, false), 1);
        }
        // Given after the lock and apart from it, so a case can have marks without a lock, or
        // marks of users other than the holder.
        for (const auto& u : c.marks) giveMark(doc, u);
        EXPECT_EQ(hqUnlockFile(doc, c.requester, c.ignoreError, c.accessMode), c.code);
        EXPECT_EQ(holderOf(doc), c.holderAfter);
        // An empty holderAfter means no row at all. lines() would otherwise build a row with an
        // empty user.
        EXPECT_EQ(lockRows(), c.holderAfter.empty() ? std::vector<std::string>{} : lines(c.holderAfter, {doc}));
        std::vector<std::string> marks;
        for (const auto& u : c.marksAfter) marks.push_back(u + " " + doc);
        EXPECT_EQ(accessRows(), marks);
        EXPECT_EQ(markMemory(), marks);
    }
}

TEST_F(LockTest, SessionChecksAndMissingFiles) {
    std::string doc = file("a.doc");
    std::string missing = dir.str() + "/missing.doc";
    // The file is missing and the session empty. The answer is -1 and not -3, which shows that the
    // session is checked first.
    EXPECT_EQ(hqLockFile(missing, "u1", "", true, false), -1) << "before the disk is looked at";
    EXPECT_EQ(hqLockFile(doc, "u1", "77", true, false), -1);
    // Session "77" was never registered. The lock it gets lives in memory only, as the empty table
    // below shows.
    EXPECT_EQ(hqLockFile(doc, "u1", "77", false, false), 1) << "not refused without registerOnDB";
    EXPECT_TRUE(lockRows().empty());
    // With sessionCheck false an empty session is accepted. The refusal comes from the lock in
    // memory, although no row exists.
    EXPECT_EQ(hqLockFileEx(doc, "u2", "", true, false, false), -2);
    std::string session = hqRegisterClientSession("u1", "a", "m", "");
    EXPECT_EQ(hqLockFile(missing, "u1", session, true, false), -3);
    EXPECT_EQ(hqLockFileEx(missing, "u1", "", true, false, false), -3);
    // An unlock reports a missing file as -1, where a lock request reports it as -3.
    EXPECT_EQ(hqUnlockFile(missing, "u1", false, false), -1);
}

// An unlock by the holder, errors ignored, of a file moved away already.
TEST_F(LockTest, UnlockIgnoringErrorsOfAVanishedFile) {
    std::string doc = file("a.doc");
    std::string session = hqRegisterClientSession("u1", "a", "m", "");
    ASSERT_EQ(hqLockFile(doc, "u1", session, true, false), 1);
    // The lock keeps the old path as its key, so only a request under that name can still find it.
    std::filesystem::rename(doc, doc + ".moved");
    EXPECT_EQ(hqUnlockFile(doc, "u1", true, false), 1);
    EXPECT_EQ(holderOf(doc), "");
    EXPECT_TRUE(lockRows().empty());
}

TEST_F(LockTest, FolderCounts) {
    std::string a = file("d/a.doc");
    std::string b = file("d/b.doc");
    std::string c = file("d/sub/c.doc");
    file("outside/o.doc");
    // Were the link followed, o.doc would be a fourth file and both the rows and the counts below
    // would be off.
    std::filesystem::create_symlink(dir / "outside", dir / "d" / "zlink");  // never walked
    std::string d = dir.str() + "/d";
    std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    std::string s2 = hqRegisterClientSession("u2", "a", "m", "");

    // Each of the three files answers 1, and the walk counts only zeros.
    EXPECT_EQ(hqLockFile(d, "u1", s1, true, false), 0) << "all newly locked";
    EXPECT_EQ(lockRows(), lines("u1", {a, b, c}));
    EXPECT_EQ(hqLockFile(d, "u1", s1, true, false), 0) << "every file answers -2";
    // The trailing slash must not get into the names: with "d//a.doc" as a key the files would
    // count as new and the answer would be 0.
    EXPECT_EQ(hqLockFile(d + "/", "u2", s2, true, true), 3) << "access mode tolerates every file";
    EXPECT_EQ(accessRows(), lines("u2", {a, b, c}));

    // A lock of u1 is found on each file, so each answers 1 and the sum is 3, although no lock is
    // removed.
    EXPECT_EQ(hqUnlockFile(d, "u2", false, true), 3) << "u2's marks go, u1's locks stay";
    EXPECT_EQ(lockMemory(), lines("u1", {a, b, c}));
    EXPECT_TRUE(markMemory().empty());
    // Without access mode u2 is refused on each of the three files: three times -1.
    EXPECT_EQ(hqUnlockFile(d, "u2", false, false), -3);
    EXPECT_EQ(hqUnlockFile(d, "u1", false, false), 3);
    EXPECT_TRUE(lockRows().empty());
    EXPECT_EQ(hqUnlockFile(d, "u1", true, false), 3) << "nothing locked, errors ignored";
    // A missing folder is reported like a missing file, even with the slash at its end.
    EXPECT_EQ(hqLockFile(dir.str() + "/nofolder/", "u1", s1, true, false), -3);
}

// A folder held where it was judged is walked there: a link put in its place
// since leads nowhere.
TEST_F(LockTest, AHeldFolderIsLockedWhereItWasJudged) {
    namespace fs = std::filesystem;
    const std::string own = file("p/mid/own.doc");
    file("secret/pay.doc");
    const std::string mid = dir.str() + "/p/mid";
    const std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    // O_PATH gives a descriptor that serves only as a starting point for lookups, which is all
    // that hqLockFileAt needs from it.
    const vesk::UniqueFd p(::open((dir / "p").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(p);
    // The file is newly locked with code 1, which a folder does not count. The row below is the
    // proof that it was locked.
    EXPECT_EQ(hqLockFileAt(p.get(), "mid", mid, "u1", s1, true, false), 0);
    EXPECT_EQ(lockRows(), lines("u1", {own}));
    // Clears the lock, so that the rows after the swap show only what the second call did.
    ASSERT_EQ(hqUnlockFile(mid, "u1", false, false), 1);

    fs::rename(dir / "p/mid", dir / "p/moved");
    // The name "mid" now leads to the folder with pay.doc, which must not be locked under a path
    // in p.
    fs::create_directory_symlink(dir / "secret", dir / "p/mid");
    EXPECT_EQ(hqLockFileAt(p.get(), "mid", mid, "u1", s1, true, false), 0);
    EXPECT_TRUE(lockRows().empty());
    // The path exists on the disk at this point, through the link. The answer -3 shows that
    // without a descriptor it is not looked up by path.
    EXPECT_EQ(hqLockFileAt(-1, "mid", mid, "u1", s1, true, false), -3) << "nothing held";
    EXPECT_TRUE(lockMemory().empty());
}

TEST_F(LockTest, ForcedUnlock) {
    std::string doc = file("a.doc");
    std::string free = file("free.doc");
    std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    ASSERT_EQ(hqLockFile(doc, "u1", s1, true, false), 1);
    // Neither user holds the lock, so the forced unlock has to clear marks of others, and it does
    // so even though access mode is off.
    giveMark(doc, "u2");
    giveMark(doc, "u3");
    EXPECT_TRUE(hqUnlockFileForcely(doc, false));
    EXPECT_EQ(holderOf(doc), "");
    EXPECT_TRUE(lockRows().empty());
    EXPECT_TRUE(accessRows().empty());
    EXPECT_TRUE(markMemory().empty());

    // No lock in memory: its stray rows still go.
    ASSERT_FALSE(common.db.Exec("insert into lock_file(user_id, file, since) values('u9', ?, now())", free).err);
    // No entry is in memory, yet the call succeeds, because the delete runs regardless.
    EXPECT_TRUE(hqUnlockFileForcely(free, false));
    EXPECT_TRUE(lockRows().empty());
    EXPECT_FALSE(hqUnlockFileForcely(dir.str() + "/missing", false));

    std::string a = file("d/a.doc");
    std::string b = file("d/sub/b.doc");
    ASSERT_EQ(hqLockFile(a, "u1", s1, true, false), 1);
    // Only a.doc is locked, but b.doc counts as well, since its delete runs without error.
    EXPECT_TRUE(hqUnlockFileForcely(dir.str() + "/d", false));
    // Nothing is locked any more and the answer is still 2: the count follows the files, not the
    // locks.
    EXPECT_EQ(hqUnlockFolderForcely(dir.str() + "/d", false), 2) << "every file's delete ran";
    EXPECT_TRUE(lockMemory().empty());
    std::filesystem::create_directory(dir / "empty");
    // No file below means a count of 0, which the file form of the call turns into false.
    EXPECT_FALSE(hqUnlockFileForcely(dir.str() + "/empty", false));
    (void)b;
}

TEST_F(LockTest, UnlockAll) {
    std::string a = file("a.doc");
    std::string b = file("b.doc");
    std::string mem = file("memory-only.doc");
    std::string other = file("other.doc");
    std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    std::string s2 = hqRegisterClientSession("u2", "a", "m", "");
    // Access mode leaves u1 with a lock and a mark on a.doc, so the two calls below can show that
    // each removes its own part.
    ASSERT_EQ(hqLockFile(a, "u1", s1, true, true), 1);
    ASSERT_EQ(hqLockFile(b, "u1", s1, true, false), 1);
    // Locked without a row. The unlock of all files goes by rows and so has to leave this one.
    ASSERT_EQ(hqLockFile(mem, "u1", s1, false, false), 1);
    ASSERT_EQ(hqLockFile(other, "u2", s2, true, true), 1);

    hqUnlockAllFiles("u1", false);
    // The lock without a row is still there, next to the other user's.
    EXPECT_EQ(lockMemory(), (std::vector<std::string>{"u1 " + mem, "u2 " + other}));
    EXPECT_EQ(lockRows(), lines("u2", {other}));
    EXPECT_EQ(accessRows(), (std::vector<std::string>{"u1 " + a, "u2 " + other})) << "access mode off";
    EXPECT_EQ(markMemory(), accessRows());

    hqUnlockAllFiles("u1", true);
    // The second call found no lock rows of u1 left and still went on to the marks.
    EXPECT_EQ(accessRows(), lines("u2", {other}));
    EXPECT_EQ(markMemory(), accessRows());
}

// A row of one user that outlived a restart while the file came back and was
// locked by another: the first user's unlock-all removes his row only, and the
// other's lock stays in memory and in its row. A failed statement answers false.
TEST_F(LockTest, UnlockAllLeavesAnotherUsersLockOnAStaleRow) {
    const std::string f = file("returned.doc");
    const std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    const std::string s2 = hqRegisterClientSession("u2", "a", "m", "");
    ASSERT_EQ(hqLockFile(f, "u1", s1, true, false), 1);
    {
        globalGuard held;
        // Only memory forgets the lock. The row of u1 stays and is the stale one.
        lockFiles.erase(f);  // as after a restart that found the file gone
    }
    // The table now has two rows for the same file, one for each user, while memory knows only u2.
    ASSERT_EQ(hqLockFile(f, "u2", s2, true, false), 1);
    EXPECT_TRUE(hqUnlockAllFiles("u1", false));
    EXPECT_EQ(lockMemory(), (std::vector<std::string>{"u2 " + f}));
    EXPECT_EQ(lockRows(), lines("u2", {f}));

    // With the table away under another name the first query fails, before anything has been
    // changed.
    ASSERT_FALSE(common.db.Exec("rename table lock_file to lock_file_away").err);
    const bool answered = hqUnlockAllFiles("u2", false);
    // The table is put back before the answer is checked, so a failing check does not leave later
    // tests without it.
    ASSERT_FALSE(common.db.Exec("rename table lock_file_away to lock_file").err);
    EXPECT_FALSE(answered);
    EXPECT_EQ(lockMemory(), (std::vector<std::string>{"u2 " + f})) << "nothing changed";
}

TEST_F(LockTest, LockedPathTable) {
    {
        globalGuard held;
        // Written straight into memory: hqIsLockedPath reads neither rows nor disk, so these paths
        // need not exist.
        for (auto [path, user] : std::map<std::string, std::string>{
                 {"/D/A/x", "u2"}, {"/k/ab", "u2"}, {"/e/f", "u1"}, {"/g/h", "u2"}, {"/m/\xC3\x84/n", "u2"}}) {
            lockFiles[path] = lockFileInfo{path, user, ""};
        }
    }
    struct Case {
        std::string path, userID;
        bool locked;
    } cases[] = {
        {"/d/a", "u1", true},     // a lock below, case ignored
        {"/d/a/", "u1", true},    //
        {"/d/a", "u2", true},     // below counts whoever holds it
        {"/k/a", "", false},      // /k/ab lies beside /k/a
        {"/k/ab", "u1", true},    // another holder
        {"/K/AB", "u2", false},   // the user's own lock on the path itself
        {"/e/f", "u1", false},    //
        {"/e/f", "", true},       // an empty user counts every holder
        {"/e", "u1", true},       // below: the user's own lock counts
        {"/x", "u1", false},      //
        {"/m/\xC3\xA4", "u1", true},  // Unicode lower-casing
        {"/", "u9", true},
    };
    for (const Case& c : cases) EXPECT_EQ(hqIsLockedPath(c.path, c.userID), c.locked) << c.path << " " << c.userID;
}

TEST_F(LockTest, PairLockTable) {
    struct Case {
        // The row is the lock that exists and fileName the file asked about. The order matters
        // little, as the rule is the same both ways: in "/d/my.docx" and "/d/my.dir/report" a dot
        // stands at 5, but in the second it belongs to a folder.
        std::string rowUser, row, fileName;
        bool paired;
    } cases[] = {
        {"u1", "/d/report.docx", "/d/report.tmp", true},
        {"u1", "/d/report.tmp", "/d/report.tmp", true},
        {"u1", "/d/report", "/d/report.tmp", false},
        {"u1", "/d/report.x.tmp", "/d/report.tmp", false},
        {"u2", "/d/report.docx", "/d/report.tmp", false},
        {"u1", "/d/my.docx", "/d/my.dir/report", false},
        {"u1", "/d/my.dir/report", "/d/my.docx", false},
        {"u1", "/d/my.dir/report.docx", "/d/my.dir/report.tmp", true},
        {"u1", "/d/noext", "/d/noext", false},
    };
    for (const Case& c : cases) {
        reset();
        SCOPED_TRACE(c.row + " for " + c.fileName);
        std::string session = hqRegisterClientSession("u1", "a", "m", "");
        // Only a row is written and no lock in memory, which shows that the question is answered
        // from the table.
        ASSERT_FALSE(common.db.Exec("insert into lock_file(user_id, file, since) values(?, ?, now())", c.rowUser,
                                    c.row)
                         .err);
        EXPECT_EQ(hqIsPairLockedFile(session, c.fileName), c.paired);
        // Taken after the call, which takes globalSync itself. findClientSession needs it held.
        globalGuard held;
        // A hit is remembered under the path asked about, not under the locked one, and a miss
        // leaves nothing behind.
        EXPECT_EQ(findClientSession(held, session)->pairLockedFiles.count(c.fileName), c.paired ? 1u : 0u);
    }
    // An unknown session has no user to look for, so the answer is false rather than an error.
    EXPECT_FALSE(hqIsPairLockedFile("404", "/d/report.tmp"));
}

TEST_F(LockTest, UsingFilesLessCreatedFiles) {
    std::string a = file("a.doc");
    std::string b = file("b.doc");
    std::string s1 = hqRegisterClientSession("u1", "a", "m1", "");
    std::string s2 = hqRegisterClientSession("u1", "a", "m2", "");
    ASSERT_EQ(hqLockFile(a, "u1", s1, true, false), 1);
    ASSERT_EQ(hqLockFile(b, "u1", s1, true, false), 1);
    // Held in memory only. It can reach the result only through holdfile::PathsOfUser.
    ASSERT_TRUE(hqReserveWriteHoldFile(hqReserveFileHandle(), "u1", "/s/written.doc"));
    // A read hold, which must not appear in the result.
    hqHoldFile(hqReserveFileHandle(), holdfile::ReadHold, "/s/read.doc", "u1", true);
    ASSERT_TRUE(hqReserveWriteHoldFile(hqReserveFileHandle(), "u2", "/s/other.doc"));
    // Three rows: a write hold that counts, a read hold that does not, and a write hold on a.doc.
    // The last is locked as well, so it tests that a file with both is listed once.
    ASSERT_FALSE(common.db.Exec("insert into hold_file(user_id, file_hash, file, since, handle, type) "
                                "values('u1', 1, '/s/row-write', now(), 100, 1), "
                                "('u1', 2, '/s/row-read', now(), 101, 0), ('u1', 3, ?, now(), 102, 1)",
                                a)
                     .err);
    // Created in session s2 but locked through s1, so the file is left out whichever of the user's
    // sessions created it.
    ASSERT_TRUE(hqRegisterCreatedFile(s2, b, false, 0));

    auto files = hqGetUsingFiles("u1");
    // The result has no promised order. In the expected list a.doc comes last because its folder
    // sorts after "/s/".
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"/s/row-write", "/s/written.doc", a}));
    EXPECT_TRUE(hqGetUsingFiles("nobody").empty());
}

TEST_F(LockTest, FailedLockInsertsLeaveNothingBehind) {
    std::string doc = file("a.doc");
    std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    {
        // The failure is limited to this block, so the checks after it read the table normally.
        vtest::FailingStatement failing("lock_file", "insert");
        EXPECT_EQ(hqLockFile(doc, "u1", s1, true, false), -4);
    }
    EXPECT_EQ(holderOf(doc), "");
    EXPECT_TRUE(lockRows().empty());
    {
        // Here the insert of the lock succeeds and the one for the mark fails, so the lock already
        // made has to be undone in memory and in the table.
        vtest::FailingStatement failing("access_file", "insert");
        EXPECT_EQ(hqLockFile(doc, "u1", s1, true, true), -4);
    }
    EXPECT_TRUE(lockMemory().empty());
    EXPECT_TRUE(lockRows().empty());
    EXPECT_TRUE(markMemory().empty());

    // A tolerated request whose mark cannot be written keeps the holder's lock
    // and the mark the requester had before.
    ASSERT_EQ(hqLockFile(doc, "u1", s1, true, false), 1);
    std::string s2 = hqRegisterClientSession("u2", "a", "m", "");
    // u3 has a mark before the request, u2 has none. The two need different treatment when the
    // insert fails.
    giveMark(doc, "u3");
    {
        vtest::FailingStatement failing("access_file", "insert");
        // The mark set for this request is withdrawn again. The lock was not created by it and
        // stays with u1.
        EXPECT_EQ(hqLockFile(doc, "u2", s2, true, true), -4);
        // The mark is older than the request and must survive its failure.
        EXPECT_EQ(hqLockFile(doc, "u3", s2, true, true), -4);
    }
    EXPECT_EQ(lockMemory(), lines("u1", {doc}));
    EXPECT_EQ(lockRows(), lockMemory());
    EXPECT_EQ(markMemory(), lines("u3", {doc}));
    EXPECT_EQ(accessRows(), markMemory());
}

TEST_F(LockTest, FailedUnlockDeletesPutTheLockBack) {
    std::string doc = file("a.doc");
    std::string s1 = hqRegisterClientSession("u1", "a", "m", "");
    // Access mode gives u1 a lock and a mark, so either delete can be made to fail on the same
    // file.
    ASSERT_EQ(hqLockFile(doc, "u1", s1, true, true), 1);
    {
        vtest::FailingStatement failing("lock_file", "delete");
        EXPECT_EQ(hqUnlockFile(doc, "u1", false, false), -1);
        // The forced form takes the lock out of memory first as well and has to put it back.
        EXPECT_FALSE(hqUnlockFileForcely(doc, false));
        // The rows can still be read here and only the delete fails, so memory must not have been
        // touched by then.
        hqUnlockAllFiles("u1", false);
    }
    EXPECT_EQ(lockMemory(), lines("u1", {doc}));
    EXPECT_EQ(lockRows(), lockMemory());
    {
        vtest::FailingStatement failing("access_file", "delete");
        // The delete for the lock is not affected and succeeds first. The answer is -1 because of
        // the mark, and only the mark comes back.
        EXPECT_EQ(hqUnlockFile(doc, "u1", false, true), -1);
        EXPECT_EQ(markMemory(), lines("u1", {doc})) << "the mark is back";
        EXPECT_EQ(accessRows(), markMemory());
        EXPECT_FALSE(hqUnlockFileForcely(doc, true));
        hqUnlockAllFiles("u1", true);
    }
    // Compared with each other rather than with a fixed list: the lock went with the first unlock
    // of this block, and both sides must show that.
    EXPECT_EQ(lockRows(), lockMemory());
    EXPECT_EQ(accessRows(), markMemory());
    EXPECT_EQ(markMemory(), lines("u1", {doc}));
}

// Many tasks lock and unlock one folder's files, one by one and as a folder:
// at the end memory and lock_file hold the same locks.
TEST_F(LockTest, ConcurrentLockingKeepsMemoryAndRowsEqual) {
    constexpr int kFiles = 8;
    // Six tasks share three users, so two tasks lock and unlock in the name of the same user, each
    // with its own session.
    constexpr int kTasks = 6;
    constexpr int kRounds = 40;
    std::vector<std::string> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(file("d/f" + std::to_string(i)));
    const std::string folder = dir.str() + "/d";
    std::vector<std::string> users, sessions;
    for (int t = 0; t < kTasks; ++t) {
        users.push_back("u" + std::to_string(t % 3));
        sessions.push_back(hqRegisterClientSession(users.back(), "a", "m" + std::to_string(t), ""));
    }
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&, t] {
            // Seeded with the task's number, so the choices of each task repeat from run to run
            // and only the interleaving differs.
            std::mt19937 rnd(t);
            for (int r = 0; r < kRounds; ++r) {
                // Eight files for six tasks keep collisions frequent.
                const std::string& f = files[rnd() % kFiles];
                switch (rnd() % 6) {
                case 0: (void)hqLockFile(f, users[t], sessions[t], true, false); break;
                case 1: (void)hqUnlockFile(f, users[t], false, false); break;
                // Even rounds use access mode and odd ones do not, so tolerated and refused
                // requests are mixed. The folder's walk takes globalSync file by file, so other
                // tasks get in between.
                case 2: (void)hqLockFile(folder, users[t], sessions[t], true, r % 2 == 0); break;
                case 3: (void)hqUnlockFile(folder, users[t], true, r % 2 == 0); break;
                case 4: (void)hqUnlockFileForcely(f, true); break;
                default: hqUnlockAllFiles(users[t], true); break;
                }
            }
        });
    }
    for (auto& t : tasks) t.join();
    // Compared only after all tasks have joined. While they run, two separate reads could differ
    // because of a change made between them.
    EXPECT_EQ(lockMemory(), lockRows());
    // A lock in access mode by a user who has the mark already writes one more
    // row for it, so marks compare with the distinct rows.
    EXPECT_EQ(markMemory(), sortedRows("select distinct concat(user_id, ' ', path) from access_file"));
}

}  // namespace
}  // namespace vorn
