/*
 * Runs the open request through test connections against a temporary storage folder and compares
 * three results: the reply, what the shared state holds for the handle or session (path, flags,
 * mode, holds, created-file registrations) and what is on disk or in the action log. A test
 * usually sets the policy in the process-wide `common` first, then opens by client path and checks
 * by server path. Handles, locks and database rows outlive a single call, so steps within a test
 * depend on their order and on the closes between them.
 */
#include "vornserver/files/trOpenFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/adminTables.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/files/files_testing.h"
#include "vornserver/protocol/trUnregisterSession.h"
#include "vornserver/state/holdfile.h"

namespace vorn {
namespace {

using namespace filestest;

// What is compared is the flag value recorded for the handle. With the rule on, a silent open that
// asks for read-write is cut down to O_RDONLY unless the session created the file, a co-author is
// set on it, or the user holds a lock. A lock held by someone else does not lift the cut.
TEST(OpenFile, FlagsFollowReadonlyExistOnlyAndTheRansomwareRule) {
    // The rows below fill these fields by position, so a new field has to go into every row at the
    // same place. The first line of flags goes into the request, apart from `ransomware`, which
    // sets the policy; the second line is state prepared before the open.
    struct Case {
        const char* name;
        bool readonly, existOnly, ransomware, silence, directory;
        bool created, coauthor, ownLock, otherLock, pairLock;
        int flags;
    };
    // O_RDONLY is 0 on Linux, so "create read-only" expects O_CREAT alone. The row "rule, silent,
    // created, read-only" shows that an exemption only keeps the access asked for: a read-only
    // request stays O_RDONLY and is never raised to O_RDWR.
    const Case cases[] = {
        {"read-write", false, true, false, false, false, false, false, false, false, false, O_RDWR},
        {"read-only", true, true, false, false, false, false, false, false, false, false, O_RDONLY},
        {"create read-write", false, false, false, false, false, false, false, false, false, false, O_CREAT | O_RDWR},
        {"create read-only", true, false, false, false, false, false, false, false, false, false, O_CREAT},
        {"rule, user's own open", false, true, true, false, false, false, false, false, false, false, O_RDWR},
        {"rule, silent", false, true, true, true, false, false, false, false, false, false, O_RDONLY},
        {"rule, silent, created", false, true, true, true, false, true, false, false, false, false, O_RDWR},
        {"rule, silent, co-author", false, true, true, true, false, false, true, false, false, false, O_RDWR},
        {"rule, silent, own lock", false, true, true, true, false, false, false, true, false, false, O_RDWR},
        {"rule, silent, other's lock", false, true, true, true, false, false, false, false, true, false, O_RDONLY},
        {"rule, silent, pair lock", false, true, true, true, false, false, false, false, false, true, O_RDWR},
        {"rule, silent, created, read-only", true, true, true, true, false, true, false, false, false, false,
         O_RDONLY},
        {"rule, folder", false, true, true, false, true, false, false, false, false, false, O_RDONLY},
    };
    // Every row overwrites ManualLockMode in the process-wide settings, so the guard spans the
    // whole loop.
    configGuard config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and connections are new for each row, but locks and co-author marks are set under
        // the user IDs u1 and u2, which all rows share. That is why the row undoes them itself at
        // its end.
        storageDir dir;
        connection conn, other("u2");
        vtest::writeFile(dir.server("a.docx"), "content");
        vtest::writeFile(dir.server("b.docx"), "content");
        fs::create_directory(dir.server("f"));
        // File and folder both exist before the open, so the two create rows check that O_CREAT is
        // recorded even when there is nothing to make.
        const std::string target = c.directory ? "f" : "a.docx";
        const std::string full = dir.server(target);
        common.VornServerInfo.ServerInfo.ManualLockMode = c.ransomware;
        if (c.created) {
            ASSERT_TRUE(registerCreatedFile(conn.s.sessionID, full, true, 0));
        }
        if (c.coauthor) {
            ASSERT_TRUE(setCoauthorFile(full, "u2", false));
        }
        if (c.ownLock) {
            ASSERT_EQ(lockFile(full, "u1", conn.s.sessionID, false), 1);
        }
        if (c.otherLock) {
            ASSERT_EQ(lockFile(full, "u2", other.s.sessionID, false), 1);
        }
        // The lock is taken on a.xlsx while a.docx is opened, and with the last argument true
        // where the other lock rows pass false. The row expects O_RDWR, so such a lock by the same
        // user counts for a.docx as well.
        if (c.pairLock) {
            vtest::writeFile(dir.server("a.xlsx"), "");
            ASSERT_EQ(lockFile(dir.server("a.xlsx"), "u1", conn.s.sessionID, true), 1);
        }

        const reply r = openFile(conn.s, {.path = dir.path(target),
                                          .readonly = c.readonly,
                                          .existOnly = c.existOnly,
                                          .directory = c.directory,
                                          .silence = c.silence});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_GT(r.value, 0);
        // The request carried the client path; the handle must be bound to the resolved server
        // path. The mode is 0666 in every row, for the folder too.
        const fileHandleAnswer fh = getFileHandle(conn.s.sessionID, r.value);
        EXPECT_EQ(fh.path, full);
        EXPECT_EQ(fh.flag, c.flags);
        EXPECT_EQ(fh.mode, 0666u);

        if (c.coauthor) releaseCoauthorFile(full, "u2", true);
        if (c.ownLock || c.pairLock) unlockAllFiles("u1");
        if (c.otherLock) unlockAllFiles("u2");
        closeFile(conn.s, r.value);
    }
}

// u2's read-write open puts a hold on the file. While it lasts, u1 is refused a read-write open
// but may open read-only, and once the handles are closed the refused request goes through.
TEST(OpenFile, AnotherUsersWriteHoldRefusesReadWriteButNotReadOnly) {
    storageDir dir;
    connection conn, other("u2");
    vtest::writeFile(dir.server("a.txt"), "x");
    const reply theirs = openFile(other.s, {.path = dir.path("a.txt"), .existOnly = true});
    ASSERT_TRUE(theirs.ok) << theirs.text;

    const reply mine = openFile(conn.s, {.path = dir.path("a.txt"), .existOnly = true});
    EXPECT_TRUE(refusedWith(
        mine, "Can't open file the '" + dir.path("a.txt") + "' because the file held by the other process"));
    // A refusal leaves the handle at 0, which can't be mistaken for an opened one, since
    // successful opens answer values above 0.
    EXPECT_EQ(mine.value, 0);

    const reply reading = openFile(conn.s, {.path = dir.path("a.txt"), .readonly = true, .existOnly = true});
    ASSERT_TRUE(reading.ok) << reading.text;
    // The entry is looked up by handle, because u2's hold on the same path is in the snapshot too.
    // With no matching entry the flag stays false and the test fails.
    bool openHold = false;
    for (const auto& h : holdfile::Snapshot()) {
        if (h.handle == reading.value) {
            openHold = h.holdType == holdfile::ReadHold && h.userID == "u1" && h.path == dir.server("a.txt");
        }
    }
    EXPECT_TRUE(openHold) << "a read-only open records an open hold";
    closeFile(conn.s, reading.value);
    closeFile(other.s, theirs.value);

    // The very request that was refused above, now that u2's handle is closed.
    const reply after = openFile(conn.s, {.path = dir.path("a.txt"), .existOnly = true});
    EXPECT_TRUE(after.ok) << after.text;
    closeFile(conn.s, after.value);
}

// A create leaves an action row ("CF" for a file, "MD" for a folder) and, for a file, a
// registration under the session. Opening what already exists must add neither, even when the
// create flag is set.
TEST(OpenFile, RowAndRegistrationOnlyForWhatTheCallMade) {
    storageDir dir;
    connection conn;
    const std::string full = dir.server("new.txt");

    const reply made = openFile(conn.s, {.path = dir.path("new.txt")});
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_TRUE(fs::is_regular_file(full));
    EXPECT_EQ(actions(full), std::vector<std::string>{"CF"});
    EXPECT_TRUE(isCreatedFile(conn.s.sessionID, full));
    EXPECT_TRUE(isCreatedFileToRemove(conn.s.sessionID, full)) << "not silent: dropped at the close";
    closeFile(conn.s, made.value);
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, full));

    // Content is put in between the two opens so that the second one, again with the create flag,
    // also proves that an existing file is not truncated.
    vtest::writeFile(full, "kept");
    const reply again = openFile(conn.s, {.path = dir.path("new.txt")});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(actions(full), std::vector<std::string>{"CF"}) << "an existing file gets no row";
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, full));
    EXPECT_EQ(vtest::readFile(full), "kept");
    closeFile(conn.s, again.value);

    // Silent creates differ at the close: the registration stays, where the one for new.txt above
    // was gone after its close.
    const reply silent = openFile(conn.s, {.path = dir.path("quiet.txt"), .silence = true});
    ASSERT_TRUE(silent.ok) << silent.text;
    closeFile(conn.s, silent.value);
    EXPECT_TRUE(isCreatedFile(conn.s.sessionID, dir.server("quiet.txt"))) << "a silent create outlives the close";

    const reply folder = openFile(conn.s, {.path = dir.path("sub"), .directory = true});
    ASSERT_TRUE(folder.ok) << folder.text;
    EXPECT_TRUE(fs::is_directory(dir.server("sub")));
    // Only the owner's bits are compared, as the bits for group and others may depend on the
    // process's umask.
    EXPECT_EQ(fs::status(dir.server("sub")).permissions() & fs::perms::owner_all, fs::perms::owner_all);
    EXPECT_EQ(actions(dir.server("sub")), std::vector<std::string>{"MD"});
    closeFile(conn.s, folder.value);
    const reply folderAgain = openFile(conn.s, {.path = dir.path("sub"), .directory = true});
    EXPECT_TRUE(folderAgain.ok) << "an existing folder opens: " << folderAgain.text;
    // Still the one row from the first open; the second found the folder in place.
    EXPECT_EQ(actions(dir.server("sub")).size(), 1u);
    closeFile(conn.s, folderAgain.value);
}

// The file a name opens under the case-insensitive rule, as the folder
// changes between opens: exact names, names in another case, missing names,
// and creates beside a name that differs in case only.
TEST(OpenFile, NamesMatchTheFolderWithoutRegardToCase) {
    storageDir dir;
    connection conn;
    vtest::writeFile(dir.server("Report.txt"), "r");
    struct Case {
        const char* name;
        const char* path;
        bool existOnly;
        const char* opened;  // the stored name the handle is bound to
    };
    // The rows share one folder and build on each other: "Fresh.txt" made by the fifth row is what
    // "fresh.TXT" must find in the sixth. The missing probe creates nothing, so its handle keeps
    // the name as it was asked for.
    const Case cases[] = {
        {"exact", "Report.txt", true, "Report.txt"},
        {"other case", "REPORT.TXT", true, "Report.txt"},
        {"missing probe", "gone.txt", true, "gone.txt"},
        {"create beside another case", "report.txt", false, "Report.txt"},
        {"create new", "Fresh.txt", false, "Fresh.txt"},
        {"the new one in another case", "fresh.TXT", false, "Fresh.txt"},
        {"made outside since", "outside.TXT", false, "OUTSIDE.txt"},
    };
    for (const Case& c : cases) {
        // The file is put on disk behind the server's back, after earlier opens have already
        // looked up names in this folder. Names remembered from then and not refreshed would miss
        // it, and the open would create a second file, outside.TXT.
        if (std::string(c.opened) == "OUTSIDE.txt") vtest::writeFile(dir.server("OUTSIDE.txt"), "o");
        const reply r = openFile(conn.s, {.path = dir.path(c.path), .existOnly = c.existOnly});
        ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
        EXPECT_EQ(getFileHandle(conn.s.sessionID, r.value).path, dir.server(c.opened)) << c.name;
        closeFile(conn.s, r.value);
    }
    EXPECT_EQ(vtest::readFile(dir.server("Report.txt")), "r");
    // On a case-sensitive file system these names would exist only if an open had created a new
    // file instead of matching the stored one.
    EXPECT_FALSE(fs::exists(dir.server("report.txt")));
    EXPECT_FALSE(fs::exists(dir.server("fresh.TXT")));
    EXPECT_FALSE(fs::exists(dir.server("outside.TXT")));

    // A folder filled by many creates still answers every name in any case.
    EXPECT_FALSE(openFile(conn.s, {.path = dir.path("many/F0")}).ok) << "no folder yet";
    // The open before this failed because an open makes the last name of a path, not its parent
    // folder. Here the folder is made by its own request.
    ASSERT_TRUE(createFile(conn.s, dir.path("many"), false, true).ok);
    for (int i = 0; i < 300; ++i) {
        const reply r = openFile(conn.s, {.path = dir.path("many/F" + std::to_string(i))});
        ASSERT_TRUE(r.ok) << r.text;
        closeFile(conn.s, r.value);
    }
    // The create flag is left on, so a name that fails to match would quietly make a new file. The
    // handle's path shows the match, and the count of exactly 300 entries below shows that no
    // extra file came up.
    for (int i : {1, 150, 299}) {
        const reply r = openFile(conn.s, {.path = dir.path("many/f" + std::to_string(i))});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(getFileHandle(conn.s.sessionID, r.value).path, dir.server("many/F" + std::to_string(i)));
        closeFile(conn.s, r.value);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.server("many")), fs::directory_iterator()), 300);
}

// An open with `existOnly` succeeds on a path that isn't there and still hands out a handle,
// without making the file. The client learns of the missing file only when it reads.
TEST(OpenFile, ProbeOfAMissingPathAnswersAHandle) {
    storageDir dir;
    connection conn;
    const reply r = openFile(conn.s, {.path = dir.path("missing.txt"), .existOnly = true});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_GT(r.value, 0);
    EXPECT_FALSE(fs::exists(dir.server("missing.txt")));
    const reply read = readFile(conn.s, r.value, 0, 10);
    EXPECT_FALSE(read.ok);
    closeFile(conn.s, r.value);
}

// With the encryption policy on, opening with the create flag writes the header into a new file
// and into an existing empty one. A file that already has content is left as it is by the open;
// converting it is left to a later read.
TEST(OpenFile, HeaderOnlyForNewOrEmptyFiles) {
    cryptotest::encryptionOn on;
    on.policy(true);
    storageDir dir;
    connection conn;
    const std::string signature = encryptHeadSignature;

    vtest::writeFile(dir.server("plain.txt"), "existing content");
    vtest::writeFile(dir.server("empty.txt"), "");
    for (const char* name : {"new.txt", "plain.txt", "empty.txt"}) {
        const reply r = openFile(conn.s, {.path = dir.path(name)});
        ASSERT_TRUE(r.ok) << r.text;
        closeFile(conn.s, r.value);
    }
    EXPECT_EQ(vtest::readFile(dir.server("new.txt")).substr(0, signature.size()), signature);
    // Nothing was written through the handle, so the 25 bytes are the header alone, which starts
    // with the signature.
    EXPECT_EQ(fs::file_size(dir.server("new.txt")), 25u);
    EXPECT_EQ(vtest::readFile(dir.server("empty.txt")).substr(0, signature.size()), signature);
    EXPECT_EQ(vtest::readFile(dir.server("plain.txt")), "existing content");
}

// Write access to an existing file is given only to the session that registered it as created.
// `later` is a second session, so it is refused both for w.txt and for a file that was put there
// directly.
TEST(OpenFile, NativeWormReopensOnlyWhatThisSessionCreated) {
    configGuard config;
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    storageDir dir;
    connection conn, later;
    const std::string worm = "Can't reopen the file as a read-write mode in Native WORM mode";

    const reply made = openFile(conn.s, {.path = dir.path("w.txt"), .silence = true});
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_TRUE(isCreatedFileToRemove(conn.s.sessionID, dir.server("w.txt"))) << "always remove-when-close";
    // Reopened while the first handle is still open, because the registration is of the
    // remove-when-close kind even though the create was silent.
    const reply mine = openFile(conn.s, {.path = dir.path("w.txt"), .existOnly = true});
    EXPECT_TRUE(mine.ok) << mine.text;
    closeFile(conn.s, mine.value);
    closeFile(conn.s, made.value);

    vtest::writeFile(dir.server("old.txt"), "kept");
    // The three refusals cover another session's file, then an existing file with and without the
    // create flag: the flag gives no way round the rule when the file is already there. Read-only
    // access stays open.
    EXPECT_TRUE(refusedWith(openFile(later.s, {.path = dir.path("w.txt"), .existOnly = true}), worm));
    EXPECT_TRUE(refusedWith(openFile(later.s, {.path = dir.path("old.txt")}), worm));
    EXPECT_TRUE(refusedWith(openFile(later.s, {.path = dir.path("old.txt"), .existOnly = true}), worm));
    const reply reading = openFile(later.s, {.path = dir.path("old.txt"), .readonly = true, .existOnly = true});
    EXPECT_TRUE(reading.ok) << reading.text;
    closeFile(later.s, reading.value);
    EXPECT_EQ(vtest::readFile(dir.server("old.txt")), "kept");
}

// A path that resolves outside the storage root gets the same "Invalid Request" from the open and
// the create request, and a session ID is checked against the connection's user before anything is
// made.
TEST(OpenFile, PathsLeavingTheRootAndForeignSessionsAreRefused) {
    storageDir dir;
    connection conn, other("u2");
    vtest::TempDir outside;
    vtest::writeFile(outside / "secret.txt", "outside");
    // The link itself lies inside the root and its path has no "..", so a check of the text alone
    // would let it through. Both an existing target and a new name behind the link are tried.
    fs::create_directory_symlink(outside.path(), dir.server("link"));

    for (const std::string& p : {std::string(""), dir.path("../../../x.txt"), std::string("/../x"),
                                 dir.path("link/secret.txt"), dir.path("link/new.txt")}) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(refusedWith(openFile(conn.s, {.path = p}), "Invalid Request"));
        EXPECT_TRUE(refusedWith(createFile(conn.s, p), "Invalid Request"));
    }
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    EXPECT_TRUE(refusedWith(openFile(conn.s, {.path = dir.path("a.txt"), .sessionID = other.s.sessionID}),
                            "user ID mismatch"));
    EXPECT_TRUE(refusedWith(openFile(conn.s, {.path = dir.path("a.txt"), .sessionID = "no-such-session"}),
                            "Invalid session ID"));
    // These opens had the create flag set, so a refusal that came after the create would have left
    // a.txt behind.
    EXPECT_FALSE(fs::exists(dir.server("a.txt")));
}

// Returns void because ASSERT_FALSE needs that. A failure leaves only this helper; the calling
// test is marked failed but runs on.
template <class... A>
void exec(const char* sql, const A&... args) {
    auto [res, err] = common.db.Exec(sql, args...);
    ASSERT_FALSE(err) << sql << ": " << err.text();
}

// Both users belong to org1 and only u1 is listed for folder 77, so the listing decides, not the
// organisation. Open, create, set-end and truncate must each refuse the outsider.
TEST(OpenFile, SecretFolderRefusesOutsidersOfEveryPathRequest) {
    configGuard config;
    storageDir dir;
    connection member("u1", "org1"), outsider("u2", "org1");
    vtest::secretFolderTables(common.db);
    exec("insert into secret_folder_master(id, orgid, path) values(77, 'org1', ?)", dir.server("SECRET_x"));
    exec("insert into secret_folder_users(id, userid) values(77, 'u1')");
    common.VornServerInfo.ServerInfo.SecretFolderSupport = true;
    fs::create_directory(dir.server("SECRET_x"));
    vtest::writeFile(dir.server("SECRET_x/a.txt"), "abc");
    const std::string inside = dir.path("SECRET_x/a.txt");

    EXPECT_TRUE(refusedWith(openFile(outsider.s, {.path = inside, .existOnly = true}),
                            "The path can't be accessed by the user"));
    EXPECT_TRUE(refusedWith(createFile(outsider.s, dir.path("SECRET_x/b.txt")),
                            "The path '" + dir.server("SECRET_x/b.txt") + "' can't be accessed by the user"));
    EXPECT_TRUE(refusedWith(setEndOfFile(outsider.s, inside, 0),
                            "The path '" + dir.server("SECRET_x/a.txt") + "' can't be accessed by the user"));
    // Truncate is checked by its value of -1, not by a text. The content check after it covers the
    // set-end request as well, since either one with size 0 would have emptied the file.
    const reply trct = truncateFile(outsider.s, inside, 0);
    EXPECT_EQ(trct.value, -1);
    EXPECT_EQ(vtest::readFile(dir.server("SECRET_x/a.txt")), "abc");

    const reply mine = openFile(member.s, {.path = inside, .existOnly = true});
    EXPECT_TRUE(mine.ok) << mine.text;
    closeFile(member.s, mine.value);
    EXPECT_TRUE(setEndOfFile(member.s, inside, 1).ok);
    // The rows are in the process-wide database, so they are taken out again for the tests that
    // follow.
    exec("delete from secret_folder_master where id = 77");
    exec("delete from secret_folder_users where id = 77");
}

// A connection remembers the client sessions it proved, until it unregisters
// one (L902) or logs in again: then requests naming it are refused.
TEST(OpenFile, AnUnregisteredClientSessionIsNoLongerTrusted) {
    configGuard config;
    storageDir dir;
    connection conn;
    vtest::writeFile(dir.server("a.txt"), "abc");
    // This open succeeds first, so the connection has already accepted the session ID when it is
    // unregistered. The identical request at the end then fails because of the unregistering
    // alone.
    const reply first = openFile(conn.s, {.path = dir.path("a.txt"), .readonly = true, .existOnly = true});
    ASSERT_TRUE(first.ok) << first.text;

    trUnregisterSession bye;
    ASSERT_TRUE(vtest::runTr(bye, conn.s, "L902", {vtest::text(conn.s.sessionID)}));
    ASSERT_TRUE(bye.result.get()) << bye.resultText.v;
    EXPECT_FALSE(openFile(conn.s, {.path = dir.path("a.txt"), .readonly = true, .existOnly = true}).ok);
}

}  // namespace
}  // namespace vorn
