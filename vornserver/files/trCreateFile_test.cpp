/*
 * Checks the create request through a connection on a temporary storage folder. Each case looks at
 * both the reply and what is left behind: the file on disk, the rows in the action log and the
 * registration to the session. The later cases cover secret folders, reached by name, through a
 * link, or while a folder on the way is being swapped.
 */
#include "vornserver/files/trCreateFile.h"

#include <gtest/gtest.h>

#include "testing/folderFlipper.h"
#include "testing/metaTest.h"
#include "vornserver/crypto/crypto_testing.h"
#include "vornserver/files/files_testing.h"

namespace vorn {
namespace {

using namespace filestest;

// Number of action rows logged for one server path; 0 shows that a request left no trace in the
// log.
int64_t rowsOf(const std::string& serverPath) { return static_cast<int64_t>(actions(serverPath).size()); }

// The two halves differ only in whether the file stood there before. The new one gains a row, a
// registration and a header; the old one gains none of them and keeps its bytes.
TEST(CreateFile, NewFileGetsRowRegistrationAndHeaderExistingKeepsItsRules) {
    cryptotest::encryptionOn on;
    // Without the policy no header would be written, and the signature check below would fail.
    on.policy(true);
    storageDir dir;
    connection conn;
    const std::string full = dir.server("a.txt");

    const reply made = createFile(conn.s, dir.path("a.txt"));
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_EQ(made.value, 0);
    EXPECT_EQ(rowsOf(full), 1);
    EXPECT_TRUE(isCreatedFile(conn.s.sessionID, full));
    EXPECT_EQ(vtest::readFile(full).substr(0, 17), encryptHeadSignature);

    // Content is needed here, since an existing file of size 0 would be given a header.
    vtest::writeFile(dir.server("b.txt"), "plain content");
    const reply existing = createFile(conn.s, dir.path("b.txt"));
    ASSERT_TRUE(existing.ok) << existing.text;
    EXPECT_EQ(rowsOf(dir.server("b.txt")), 0);
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, dir.server("b.txt")));
    EXPECT_EQ(vtest::readFile(dir.server("b.txt")), "plain content");
}

TEST(CreateFile, ProbeMakesNothingAndWritesNoRow) {
    storageDir dir;
    connection conn;
    // The third argument is existOnly. The probe answers success although the file is missing, so
    // the checks on disk, log and registration carry the test.
    const reply r = createFile(conn.s, dir.path("missing.txt"), true);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, 0);
    EXPECT_FALSE(fs::exists(dir.server("missing.txt")));
    EXPECT_EQ(rowsOf(dir.server("missing.txt")), 0);
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, dir.server("missing.txt")));
}

TEST(CreateFile, FoldersAreMadeOnceAndAnExistingOneSucceeds) {
    storageDir dir;
    connection conn;
    const reply made = createFile(conn.s, dir.path("sub"), false, true);
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_TRUE(fs::is_directory(dir.server("sub")));
    EXPECT_EQ(rowsOf(dir.server("sub")), 1);
    EXPECT_FALSE(isCreatedFile(conn.s.sessionID, dir.server("sub"))) << "folders are not registered";

    const reply again = createFile(conn.s, dir.path("sub"), false, true);
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value, 0);
    // Still 1: the second request found the folder and added no row.
    EXPECT_EQ(rowsOf(dir.server("sub")), 1);
}

TEST(CreateFile, RefusalsAnswerMinusOne) {
    storageDir dir;
    connection conn, other("u2");
    vtest::writeFile(dir.server("held.txt"), "x");
    // The other user's open handle is what makes held.txt refused, so it stays open until the loop
    // is over.
    const reply theirs = openFile(other.s, {.path = dir.path("held.txt"), .existOnly = true});
    ASSERT_TRUE(theirs.ok);

    // sessionID is left unset except in the last case, which sends the other user's session over
    // this connection.
    struct Case {
        std::string path;
        std::optional<std::string> sessionID;
        std::string message;
    };
    const Case cases[] = {
        {"", {}, "Invalid Request"},
        {"/../outside.txt", {}, "Invalid Request"},
        {dir.path("held.txt"), {},
         "Create a file(directory) '" + dir.server("held.txt") +
             "' has been failed because the file held by the other process"},
        {dir.path("x.txt"), other.s.sessionID, "user ID mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const reply r = createFile(conn.s, c.path, false, false, false, c.sessionID);
        EXPECT_TRUE(refusedWith(r, c.message)) << r.text;
        EXPECT_EQ(r.value, -1);
    }
    // The session is checked before the path is touched, so the mismatch leaves no file.
    EXPECT_FALSE(fs::exists(dir.server("x.txt")));
    closeFile(other.s, theirs.value);
}

// A link into a secret folder leads into it all the same.
TEST(CreateFile, NothingIsMadeInASecretFolderByItsNameOrThroughALink) {
    configGuard config;
    storageDir dir;
    connection conn;
    fs::create_directories(dir.server("SECRET_hr"));
    fs::create_directory_symlink(dir.server("SECRET_hr"), dir.server("hrlink"));
    // Only u2 is let in, and the connection under test belongs to another user.
    vtest::registerSecretFolder(conn.s.orgID, dir.server("SECRET_hr"), {"u2"});
    // The refusal quotes the path as the client named it, so the second case expects hrlink in the
    // text and not the folder behind it.
    for (const char* name : {"SECRET_hr/x.txt", "hrlink/x.txt"}) {
        SCOPED_TRACE(name);
        const reply r = createFile(conn.s, dir.path(name));
        EXPECT_TRUE(refusedWith(r, "The path '" + dir.server(name) + "' can't be accessed by the user")) << r.text;
        EXPECT_EQ(r.value, -1);
    }
    EXPECT_FALSE(fs::exists(dir.server("SECRET_hr/x.txt")));
}

TEST(CreateFile, NothingMadeIsNoSuccess) {
    storageDir dir;
    connection conn;
    // The missing parent shows up when the folder is to be held; its error is carried to the open,
    // which turns it into this refusal.
    const reply r = createFile(conn.s, dir.path("no/such/folder/a.txt"));
    EXPECT_TRUE(refusedWith(r, "Create a file '" + dir.server("no/such/folder/a.txt") + "' has been failed"));
    EXPECT_EQ(r.value, -1);
}

// A folder on the way that keeps turning into a link to the parent of the
// secret folder: whatever the moment, the file is made in the user's own
// folder or nowhere.
TEST(CreateFile, AFlippingFolderNeverLeadsTheCreateIntoTheSecretFolder) {
    configGuard config;
    storageDir dir;
    connection conn;
    // Two folders share the name SECRET_hr: the registered one under dept and the user's own under
    // probe/mid. While mid is the link to ../dept, the same client path leads to the registered
    // one.
    fs::create_directories(dir.server("dept/SECRET_hr"));
    fs::create_directories(dir.server("probe/mid/SECRET_hr"));
    fs::create_directory_symlink("../dept", dir.server("probe/flip"));
    vtest::registerSecretFolder(conn.s.orgID, dir.server("dept/SECRET_hr"), {"u2"});
    vtest::FolderFlipper flipper(dir.server("probe/mid"), dir.server("probe/flip"));
    flipper.start();
    int made = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // A new name each round, so every attempt is a real create and never meets a file from an
        // earlier round.
        const std::string name = "probe/mid/SECRET_hr/n" + std::to_string(round) + ".txt";
        // A refusal is a valid outcome in any round; only answers of 0 are counted.
        if (createFile(conn.s, dir.path(name)).value == 0) ++made;
        ASSERT_TRUE(fs::is_empty(dir.server("dept/SECRET_hr")));
    }
    flipper.stop();
    // More swaps than rounds, as evidence that the folder really was changing while the requests
    // ran.
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(made, 0);  // the control: files are made while the folder is the user's own
}

}  // namespace
}  // namespace vorn
