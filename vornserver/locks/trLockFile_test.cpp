/*
 * Checks taking, releasing and asking for edit locks, comparing the answers with the lock table
 * and the shared lock state. Session s belongs to u1, Una, and other belongs to u2, Dov, so one
 * can stand in the other's way. Starting states are mostly set with lockFile directly, which
 * leaves the request as the only step under test. The last two tests swap a folder for a link
 * while locks are being requested, and check after every round that no secret name was locked.
 */
#include "vornserver/locks/trLockFile.h"

#include <gtest/gtest.h>

#include "testing/metaTest.h"
#include "vornserver/locks/trIsLocked.h"
#include "vornserver/locks/trUnlockAllFiles.h"
#include "vornserver/locks/trUnlockFile.h"

namespace vorn {
namespace {

class LockTrTest : public vtest::MetaTest {
protected:
    std::unique_ptr<trLockFile> lock(session& who, const std::string& dir, const std::string& sessionID) {
        return run<trLockFile>(who, [&](trLockFile& t) {
            t.dir.v = dir;
            t.sessionID.v = sessionID;
        });
    }
    // The caller's own session ID is sent; a test that needs a different one builds the request
    // itself.
    std::unique_ptr<trUnlockFile> unlock(session& who, const std::string& dir) {
        return run<trUnlockFile>(who, [&](trUnlockFile& t) {
            t.dir.v = dir;
            t.sessionID.v = who.sessionID;
        });
    }
    // User and path are joined in one text, so comparing two snapshots also shows a lock that
    // changed hands.
    std::vector<std::string> lockRows() { return rows("select concat(user_id, ' ', file) from lock_file"); }
};

TEST_F(LockTrTest, LockTable) {
    enum class Holder { nobody, self, other };
    // A foreign session is a registered one that belongs to u2, while an unknown one is not
    // registered at all.
    enum class Sess { valid, unknown, foreign };
    struct Case {
        const char* name;
        bool manualAccess;
        Holder holder;
        bool coauthoring;
        Sess sess;
        bool exists;
        // The answer.
        bool result;
        int lockResult;
        const char* owner;
        bool accessFile;
        const char* holderAfter;  // who holds the lock afterwards
    };
    // Code -2 has two outcomes: the holder who locks again succeeds, anyone else fails, and the
    // owner field stays empty in both. Code 0 is a success that names the other user as owner, and
    // the lock stays with that user.
    const Case cases[] = {
        {"new lock", false, Holder::nobody, false, Sess::valid, true, true, 1, "Una(u1)", false, "u1"},
        {"relock by the holder", false, Holder::self, false, Sess::valid, true, true, -2, "", false, "u1"},
        {"locked by another", false, Holder::other, false, Sess::valid, true, false, -2, "", false, "u2"},
        {"manual access, new lock", true, Holder::nobody, false, Sess::valid, true, true, 1, "Una(u1)", true, "u1"},
        {"manual access, another holds it", true, Holder::other, false, Sess::valid, true, true, 0, "Dov(u2)", true,
         "u2"},
        {"co-authoring, another holds it", false, Holder::other, true, Sess::valid, true, true, 0, "Dov(u2)", false,
         "u2"},
        {"missing file", false, Holder::nobody, false, Sess::valid, false, false, -3, "", false, ""},
        {"unknown session", false, Holder::nobody, false, Sess::unknown, true, false, -1, "", false, ""},
        {"another user's session", false, Holder::nobody, false, Sess::foreign, true, false, -1, "", false, ""},
        {"unknown session, manual access", true, Holder::nobody, false, Sess::unknown, true, false, -1, "", false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common.VornServerInfo.ServerInfo.ManualAccessMode = c.manualAccess;
        // Locks from earlier cases stay in place, so each case works on a file name of its own.
        const std::string name = fmt::sprintf("f%d.txt", n++);
        // For a missing file only the client path is made up, and nothing is created on disk.
        const std::string client = c.exists ? file(name) : "/meta/" + name;
        if (c.coauthoring) {
            // The mark is set before u2 takes the lock below, so u1's request meets a file that is
            // already shared.
            ASSERT_TRUE(setCoauthorFile(full(client), "u2", true));
        }
        if (c.holder == Holder::self) {
            ASSERT_EQ(lockFile(full(client), "u1", s->sessionID, true), 1);
        }
        if (c.holder == Holder::other) {
            ASSERT_EQ(lockFile(full(client), "u2", other->sessionID, true), 1);
        }
        // Taken after the setup, so any difference later comes from the request itself.
        const auto before = lockRows();

        const std::string sessionID = c.sess == Sess::valid     ? s->sessionID
                                      : c.sess == Sess::unknown ? "99999"
                                                                : other->sessionID;
        auto t = lock(*s, client, sessionID);
        EXPECT_EQ(t->result.get(), c.result);
        // The failures in this table carry no message of their own, which leaves just the user
        // prefix.
        EXPECT_EQ(t->resultText.v, c.result ? "success" : "User[Una]: ");
        EXPECT_EQ(t->lockResult.v, c.lockResult);
        EXPECT_EQ(t->owner.v, c.owner);
        EXPECT_EQ(t->accessFile.get(), c.accessFile);
        EXPECT_EQ(whoisLockedFile(full(client)), c.holderAfter);
        // A session not registered for the user must leave neither a lock nor an access mark. The
        // manual access case matters here, because a valid session would have gained a mark in
        // that mode.
        if (c.sess != Sess::valid) {
            EXPECT_EQ(lockRows(), before);
            EXPECT_TRUE(rows("select path from access_file where user_id = 'u1' and path = ?", full(client)).empty());
        }
    }
}

TEST_F(LockTrTest, RefusedPathsTouchNothing) {
    const std::string client = file("a.txt");
    ASSERT_EQ(lockFile(full(client), "u2", other->sessionID, true), 1);
    const auto before = lockRows();
    // One path is empty and the others climb above the root; /meta/../../x goes one level down and
    // two up.
    for (const std::string dir : {"", "..", "../T10/meta/a.txt", "/meta/../../x"}) {
        SCOPED_TRACE(dir);
        auto l = lock(*s, dir, s->sessionID);
        EXPECT_FALSE(l->result.get());
        EXPECT_EQ(l->resultText.v, "Invalid request");
        auto u = unlock(*s, dir);
        EXPECT_EQ(u->resultText.v, "Invalid request");
        // Even u2, who holds the lock, is refused, so a bad path is turned away whoever asks.
        auto u2 = unlock(*other, dir);
        EXPECT_EQ(u2->resultText.v, "Invalid request");
        auto i = run<trIsLocked>(*s, [&](trIsLocked& t) {
            t.dir.v = dir;
            t.sessionID.v = s->sessionID;
        });
        EXPECT_EQ(i->resultText.v, "Invalid request");
    }
    // A missing session ID is a missing field as well.
    EXPECT_EQ(lock(*s, client, "")->resultText.v, "Invalid request");
    // Neither the refused locks nor the refused unlocks may have changed a row.
    EXPECT_EQ(lockRows(), before);
    EXPECT_EQ(whoisLockedFile(full(client)), "u2");
}

TEST_F(LockTrTest, UnlockByOwnerAndByAnother) {
    const std::string client = file("doc.txt");
    ASSERT_EQ(lock(*s, client, s->sessionID)->lockResult.v, 1);
    // Registered so that the end of the test can show that unlocking also drops the created-file
    // entry.
    ASSERT_TRUE(registerCreatedFile(s->sessionID, full(client), false, 3600));

    auto refused = unlock(*other, client);
    EXPECT_FALSE(refused->result.get());
    EXPECT_EQ(refused->resultText.v, fmt::sprintf("User[Dov]: Failed to unlock a file '%s'", full(client)));
    EXPECT_EQ(refused->unlockResult.v, -1);
    // The refused unlock must leave the lock with u1.
    EXPECT_EQ(whoisLockedFile(full(client)), "u1");

    auto done = unlock(*s, client);
    EXPECT_TRUE(done->result.get());
    EXPECT_EQ(done->resultText.v, "success");
    EXPECT_EQ(done->unlockResult.v, 1);
    // Nobody holds the file after the release, and the owner text is then a bare pair of
    // parentheses.
    EXPECT_EQ(done->owner.v, "()");
    EXPECT_EQ(whoisLockedFile(full(client)), "");
    EXPECT_TRUE(lockRows().empty());
    EXPECT_FALSE(isCreatedFile(s->sessionID, full(client)));
}

// The lock is released by user, so u1 succeeds even with a session ID that is not his. The
// created-file entry belongs to that other session and must survive.
TEST_F(LockTrTest, UnlockWithAForeignSessionKeepsItsCreatedFiles) {
    const std::string client = file("doc.txt");
    ASSERT_EQ(lockFile(full(client), "u1", s->sessionID, true), 1);
    ASSERT_TRUE(registerCreatedFile(other->sessionID, full(client), false, 3600));
    auto done = run<trUnlockFile>(*s, [&](trUnlockFile& t) {
        t.dir.v = client;
        t.sessionID.v = other->sessionID;  // not u1's
    });
    EXPECT_EQ(done->unlockResult.v, 1);
    EXPECT_TRUE(isCreatedFile(other->sessionID, full(client)));
}

TEST_F(LockTrTest, UnlockAllWithoutSessionID) {
    const std::string a = file("a.txt");
    const std::string b = file("sub/b.txt");
    ASSERT_EQ(lockFile(full(a), "u1", s->sessionID, true), 1);
    ASSERT_EQ(lockFile(full(b), "u1", s->sessionID, true), 1);
    ASSERT_EQ(lockFile(full(file("c.txt")), "u2", other->sessionID, true), 1);
    const int64_t handle = reserveFileHandle();
    // Besides the two locks u1 gets a hold on a.txt, which keeps u2 from writing until it is
    // released.
    ASSERT_TRUE(holdFile(handle, 1, full(a), "u1", true));
    ASSERT_FALSE(canWriteHoldFile("u2", full(a)));

    // An empty session ID is accepted here, whereas the lock request refuses it.
    auto t = run<trUnlockAllFiles>(*s, [](trUnlockAllFiles& t) { t.sessionID.v = ""; });
    EXPECT_TRUE(t->result.get());
    EXPECT_EQ(t->resultText.v, "success");
    EXPECT_EQ(whoisLockedFile(full(a)), "");
    EXPECT_EQ(whoisLockedFile(full(b)), "");
    // The lock of u2 is the only one left, so the release was limited to the asking user.
    EXPECT_EQ(lockRows(), std::vector<std::string>{"u2 " + full("/meta/c.txt")});
    EXPECT_TRUE(canWriteHoldFile("u2", full(a)));
}

TEST_F(LockTrTest, IsLocked) {
    const std::string client = file("a.txt");
    auto ask = [&] {
        return run<trIsLocked>(*s, [&](trIsLocked& t) {
            t.dir.v = client;
            t.sessionID.v = s->sessionID;
        });
    };
    auto free = ask();
    EXPECT_TRUE(free->result.get());
    EXPECT_EQ(free->owner.v, "");
    EXPECT_FALSE(free->locked.get());
    // A false flag is written as the text 0, not left empty.
    EXPECT_EQ(free->locked.v, "0");

    ASSERT_EQ(lockFile(full(client), "u2", other->sessionID, true), 1);
    auto held = ask();
    EXPECT_EQ(held->owner.v, "Dov(u2)");
    EXPECT_TRUE(held->locked.get());
    EXPECT_FALSE(held->accessFile.get());
}

TEST_F(LockTrTest, SecretFolderRefusesAnOutsider) {
    const std::string client = file("SECRET_hr/pay.xls");
    vtest::registerSecretFolder("O1", full("/meta/SECRET_hr"), {"u2"});
    auto refused = lock(*s, client, s->sessionID);
    EXPECT_FALSE(refused->result.get());
    EXPECT_EQ(refused->resultText.v, "User[Una]: The path can't be accessed by the user");
    EXPECT_EQ(whoisLockedFile(full(client)), "");
    // The same file can be locked by u2, who is let into the folder, so the refusal above came
    // from the secret folder and not from the file.
    auto allowed = lock(*other, client, other->sessionID);
    EXPECT_EQ(allowed->lockResult.v, 1);
}

// A folder of the user's own swapped, while it is locked, for a link to a
// secret folder he may not enter: whatever the walk meets, no lock is taken
// under a name of the secret folder.
TEST_F(LockTrTest, AFlippingFolderNeverLocksNamesOfASecretFolder) {
    vtest::secretFlipScene(meta, "probe/mid", "probe/flip");
    vtest::FolderFlipper flipper(meta / "probe/mid", meta / "probe/flip");
    int judged = 0;
    vtest::flipRounds(flipper, [&] {
        // Whether a round succeeds depends on what stood at the path when it was judged, so
        // successes are counted instead of being required.
        if (lock(*s, "/meta/probe/mid", s->sessionID)->result.get()) ++judged;
        // The pattern matches the end of the path, so the name is caught under whichever folder it
        // was recorded.
        ASSERT_TRUE(rows("select file from lock_file where file like '%pay.xls'").empty());
    });
    EXPECT_GT(judged, 0);  // the control: the folder was let in while it was the user's own
    EXPECT_EQ(whoisLockedFile(full("/meta/probe/mid/pay.xls")), "");
}

// The same in a folder that holds a secret folder, whose files are locked one
// by one: a folder below it swapped for a link gives no names of another.
TEST_F(LockTrTest, AFlippingFolderInAPartlySecretTreeNeverLocksItsNames) {
    // The fourth argument adds a secret folder beside the swapped one, so the request on
    // /meta/mine has to go file by file.
    vtest::secretFlipScene(meta, "mine/sub", "mine/flip", "mine/SECRET_a");
    vtest::FolderFlipper flipper(meta / "mine/sub", meta / "mine/flip");
    vtest::flipRounds(flipper, [&] {
        // Each round must succeed here, because the folder asked for is not the one being swapped.
        EXPECT_TRUE(lock(*s, "/meta/mine", s->sessionID)->result.get());
        ASSERT_TRUE(rows("select file from lock_file where file like '%pay.xls' or file like '%plan.txt'").empty());
    });
    // Without a lock on own.txt the checks above would also pass if the walk had locked nothing.
    EXPECT_FALSE(rows("select file from lock_file where file like '%own.txt'").empty());  // the control
}

}  // namespace
}  // namespace vorn
