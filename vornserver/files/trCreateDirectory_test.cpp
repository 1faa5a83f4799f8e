/*
 * Drives the folder and link requests against a real storage folder and database, and checks the
 * reply, the disk and the data_log rows together. makeFolder() and makeLink() fill a request, run
 * it for the fixture's session `s` and return its result and text; rows() reads back what was
 * logged. Tests switch identity by changing s.userID: "u" answers as Uma and is let into the
 * secret folder, "v" answers as Vic and is not. Stdout is captured around most refusals, since the
 * server's log lines go there.
 */
#include "vornserver/files/trCreateDirectory.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/folderFlipper.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/files/folder_testing.h"
#include "vornserver/files/trCreateLink.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/schema/tables.h"
#include "vornserver/storage/freeze.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// One data_log row without its user, address and time; the defaulted comparison lets a test
// compare the whole log with a literal list.
struct logRow {
    std::string type, path, dest, corp, folder;
    bool operator==(const logRow&) const = default;
};

class FoldersAndLinksTest : public foldertest::FolderTest {
protected:
    // The log is emptied so that rows() returns only what the test itself caused, and the session
    // is registered anew so that created folders have an ID to be registered under.
    void SetUp() override {
        FolderTest::SetUp();
        exec("delete from data_log");
        s.sessionID = registerClientSession("u", "127.0.0.1", "00-11-22-33-44-55", "desk");
    }

    static std::vector<logRow> rows() {
        auto [r, err] = common.db.Query(
            "select dl_type, dl_filepath, dl_destpath, ci_corpid, fi_folderid from data_log order by idx");
        EXPECT_FALSE(err) << err.text();
        std::vector<logRow> out;
        while (r.Next()) out.push_back({r.StringAt(0), r.StringAt(1), r.StringAt(2), r.StringAt(3), r.StringAt(4)});
        return out;
    }

    // The ticket is set to an arbitrary number, because the request carries one although the
    // operation makes no use of it. The session ID is a parameter so that tests can pass an empty,
    // unknown or foreign one.
    std::pair<bool, std::string> makeFolder(const std::string& dir, const std::string& sessionID) {
        trCreateDirectory t;
        t.dir.v = dir;
        t.sessionID.v = sessionID;
        t.ticketID.v = 77;
        EXPECT_TRUE(drive(t));
        return {t.result.get(), t.resultText.v};
    }
    std::pair<bool, std::string> makeLink(const std::string& source, const std::string& dest) {
        trCreateLink t;
        t.sourcePath.v = source;
        t.destPath.v = dest;
        EXPECT_TRUE(drive(t));
        return {t.result.get(), t.resultText.v};
    }
    // lstat looks at the entry itself; stat would follow the link and fail on a dangling one,
    // which ALinkToAMissingSourceIsLoggedAndMadeDangling needs to see.
    static bool isLink(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
};

TEST_F(FoldersAndLinksTest, MakesARegisteredFolderWithItsRow) {
    EXPECT_EQ(makeFolder(clientPath("new"), s.sessionID), std::pair(true, std::string("success")));
    EXPECT_TRUE(fs::is_directory(serverPath("new")));
    EXPECT_TRUE(isCreatedFile(s.sessionID, serverPath("new")));
    // Logged paths are relative to the storage root, and a new folder is its own source and
    // destination. C1 and F1 are the corporation and folder of the fixture's session.
    EXPECT_EQ(rows(), (std::vector<logRow>{{"MD", "/lst/new", "/lst/new", "C1", "F1"}}));
}

TEST_F(FoldersAndLinksTest, AnExistingFolderIsAWarningWithoutARow) {
    fs::create_directories(serverPath("old"));
    testing::internal::CaptureStdout();
    auto answer = makeFolder(clientPath("old"), s.sessionID);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, std::pair(false, std::string("User[Uma]: Can't create a directory '/lst/old', it's exists already")));
    // The refusal's level doesn't show in the reply, only in the log line: failLevelWarn is what
    // has to print WARNING here.
    EXPECT_NE(out.find("WARNING"), std::string::npos);
    EXPECT_TRUE(rows().empty());
}

// An empty ID passes the session check unasked, so the refusal comes only after mkdirat and the
// log row.
TEST_F(FoldersAndLinksTest, AFailedRegistrationKeepsTheFolderAndItsRow) {
    // No session ID in the request: nothing to register the folder with.
    testing::internal::CaptureStdout();
    auto answer = makeFolder(clientPath("unregistered"), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, std::pair(false, std::string("User[Uma]: Created the directory '/lst/unregistered' has been "
                                                   "failed because couldn't found the session ID")));
    EXPECT_TRUE(fs::is_directory(serverPath("unregistered")));
    EXPECT_EQ(rows(), (std::vector<logRow>{{"MD", "/lst/unregistered", "/lst/unregistered", "C1", "F1"}}));
}

TEST_F(FoldersAndLinksTest, FolderRefusals) {
    fs::create_directories(serverPath("SECRET_hr"));
    // The link's own name gives nothing away; hrlink/x is refused only because its resolved form
    // lies in SECRET_hr.
    fs::create_directory_symlink(serverPath("SECRET_hr"), serverPath("hrlink"));
    // Serves two ends: sent by "u" it is another user's session and gives the mismatch, sent by
    // "v" it is valid and lets the request get as far as the secret-folder test.
    const std::string other = registerClientSession("v", "127.0.0.1", "00-11-22-33-44-66", "other");
    const struct {
        std::string dir, sessionID, userID, text;
    } cases[] = {
        {"", s.sessionID, "u", "User[Uma]: Invalid Request"},
        {"/../outside", s.sessionID, "u", "User[Uma]: Invalid Request"},
        {clientPath("x"), "999999", "u", "User[Uma]: Invalid session ID"},
        {clientPath("x"), other, "u", "User[Uma]: user ID mismatch"},
        {clientPath("SECRET_hr/x"), other, "v", "User[Vic]: The path '/lst/SECRET_hr/x' can't be access by the user"},
        {clientPath("hrlink/x"), other, "v", "User[Vic]: The path '/lst/hrlink/x' can't be access by the user"},
    };
    for (const auto& c : cases) {
        // Changes who the session belongs to, and with it both the access decision and the name in
        // front of the reply.
        s.userID = c.userID;
        testing::internal::CaptureStdout();
        auto answer = makeFolder(c.dir, c.sessionID);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, std::pair(false, c.text)) << c.dir;
    }
    // Checked once after all the cases, so a folder left by any of them shows.
    EXPECT_FALSE(fs::exists(serverPath("x")));
    EXPECT_FALSE(fs::exists(serverPath("SECRET_hr/x")));
    EXPECT_TRUE(rows().empty());
}

// With a null session the session check, freeze and space steps are skipped, while the
// secret-folder test still runs on the organisation and user passed in.
TEST_F(FoldersAndLinksTest, TheWebMakesFoldersWithItsOwnIdentity) {
    const std::string webSession = registerClientSession("v", "10.0.0.9", "", "web");
    createDirectoryAnswer refused =
        globalCreateDirectory(clientPath("SECRET_hr"), webSession, "A", "v", "10.0.0.9", 2, 3600, nullptr);
    // Rules out the "exists already" answer, which comes with failLevelWarn.
    EXPECT_EQ(refused.level, failLevelNone);
    createDirectoryAnswer made =
        globalCreateDirectory(clientPath("web"), webSession, "A", "v", "10.0.0.9", 2, 3600, nullptr);
    EXPECT_FALSE(made.err) << made.err.text();
    EXPECT_TRUE(isCreatedFile(webSession, serverPath("web")));
    // Without a session there is no corporation or folder to log, so both columns hold "0".
    EXPECT_EQ(rows(), (std::vector<logRow>{{"MD", "/lst/web", "/lst/web", "0", "0"}}));
}

TEST_F(FoldersAndLinksTest, ALinkToAMissingSourceIsLoggedAndMadeDangling) {
    EXPECT_EQ(makeLink(clientPath("nothing"), clientPath("link")), std::pair(true, std::string("success")));
    EXPECT_TRUE(isLink(serverPath("link")));
    // read_symlink returns the stored target without following it: the full server path, not the
    // client path that the request named.
    EXPECT_EQ(fs::read_symlink(serverPath("link")), serverPath("nothing"));
    EXPECT_EQ(rows(), (std::vector<logRow>{{"LF", "/lst/nothing", "/lst/link", "C1", "F1"}}));
}

TEST_F(FoldersAndLinksTest, ALinkToAnExistingSourceWritesNoRow) {
    vtest::writeFile(serverPath("doc.txt"), "content");
    EXPECT_EQ(makeLink(clientPath("doc.txt"), clientPath("link")), std::pair(true, std::string("success")));
    EXPECT_EQ(fs::read_symlink(serverPath("link")), serverPath("doc.txt"));
    EXPECT_EQ(vtest::readFile(serverPath("link")), "content");
    EXPECT_TRUE(rows().empty());
}

// The request answers success although it makes nothing, so the reply alone can't show whether a
// link was made; the entry and its content have to be looked at.
TEST_F(FoldersAndLinksTest, AnExistingDestinationIsLeftAsItIs) {
    vtest::writeFile(serverPath("doc.txt"), "content");
    vtest::writeFile(serverPath("taken"), "mine");
    EXPECT_EQ(makeLink(clientPath("doc.txt"), clientPath("taken")), std::pair(true, std::string("success")));
    EXPECT_FALSE(isLink(serverPath("taken")));
    EXPECT_EQ(vtest::readFile(serverPath("taken")), "mine");
}

// Each case breaks one rule with the rest valid. The last passes the path and access rules and
// fails only at making the link, since its parent folder is missing.
TEST_F(FoldersAndLinksTest, LinkRefusals) {
    fs::create_directories(serverPath("SECRET_hr"));
    vtest::writeFile(serverPath("SECRET_hr/pay.xls"), "pay");
    vtest::writeFile(serverPath("doc.txt"), "content");
    const struct {
        std::string source, dest, userID, text;
    } cases[] = {
        {"", clientPath("l1"), "u", "User[Uma]: Invalid Request"},
        {clientPath("doc.txt"), "", "u", "User[Uma]: Invalid Request"},
        {"/../../etc/passwd", clientPath("l1"), "u", "User[Uma]: Invalid Request"},
        {clientPath("doc.txt"), "/../l1", "u", "User[Uma]: Invalid Request"},
        // A secret source is refused even to a user let into it.
        {clientPath("SECRET_hr/pay.xls"), clientPath("l1"), "u",
         "User[Uma]: The source path '/lst/SECRET_hr/pay.xls' can't be access by the user"},
        {clientPath("SECRET_hr"), clientPath("l1"), "v",
         "User[Vic]: The source path '/lst/SECRET_hr' can't be access by the user"},
        {clientPath("doc.txt"), clientPath("SECRET_hr/l1"), "v",
         "User[Vic]: The destination path '/lst/SECRET_hr/l1' can't be access by the user"},
        {clientPath("doc.txt"), clientPath("nofolder/l1"), "u",
         "User[Uma]: Failed to create the link '/lst/nofolder/l1'. error: No such file or directory"},
    };
    for (const auto& c : cases) {
        s.userID = c.userID;
        testing::internal::CaptureStdout();
        auto answer = makeLink(c.source, c.dest);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(answer, std::pair(false, c.text)) << c.source << " -> " << c.dest;
    }
    // symlink_status sees the link itself; a plain exists() follows it and would report a dangling
    // link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(serverPath("l1"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(serverPath("SECRET_hr/l1"))));
    EXPECT_TRUE(rows().empty());
}

// A folder on the destination's way that keeps turning into a link to the
// secret folder's parent: whatever the moment, the link is made in the
// user's own folder or nowhere, never in the secret folder.
TEST_F(FoldersAndLinksTest, AFlippingFolderNeverLeadsTheLinkIntoTheSecretFolder) {
    fs::create_directories(serverPath("SECRET_hr"));
    fs::create_directories(serverPath("probe/mid/SECRET_hr"));
    // The target is relative to probe, so it means the storage root. While this link stands in the
    // place of probe/mid, the path probe/mid/SECRET_hr/l0 leads to SECRET_hr/l0 in the root, the
    // real secret folder.
    fs::create_directory_symlink("..", serverPath("probe/flip"));
    vtest::writeFile(serverPath("doc.txt"), "content");
    s.userID = "v";
    vtest::FolderFlipper flipper(serverPath("probe/mid"), serverPath("probe/flip"));
    flipper.start();
    int made = 0;
    // Stops at the first failure, as a link once made in the secret folder would fail every later
    // round too.
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        // A new name each round: an existing destination answers success without making a link,
        // which would count in `made` falsely.
        const std::string name = "probe/mid/SECRET_hr/l" + std::to_string(round);
        testing::internal::CaptureStdout();
        const bool linked = makeLink(clientPath("doc.txt"), clientPath(name)).first;
        testing::internal::GetCapturedStdout();
        if (linked) ++made;
        // Looked at in every round whatever the reply, since a refused request must not leave a
        // link there either.
        EXPECT_TRUE(fs::is_empty(serverPath("SECRET_hr")));
    }
    flipper.stop();
    // Shows that the folder really kept changing during the rounds; without swaps the test would
    // pass and prove nothing.
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(made, 0);  // the control: links are made while the folder is the user's own
}

TEST_F(FoldersAndLinksTest, AReadOnlyDriveTakesNoLink) {
    vtest::writeFile(serverPath("doc.txt"), "content");
    common.VornServerInfo.ServerInfo.WardlynMode = true;  // the read-only rules of the session apply
    s.sessionID.clear();
    testing::internal::CaptureStdout();
    auto answer = makeLink(clientPath("doc.txt"), clientPath("l1"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer, std::pair(false, std::string("User[Uma]: The destination path '/lst/l1' can't be access by "
                                                   "the user")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(serverPath("l1"))));
}

// The freeze test needs both the edition's mode and a Freeze object on the session; with either
// absent it is skipped and the folder would be made.
TEST_F(FoldersAndLinksTest, NothingIsMadeInAFrozenFolderOfTheEdition) {
    // The freeze code works on these tables, so they have to exist before the Freeze object is
    // used.
    for (const TableDefinition* t : {&tables::frozenFolder, &tables::antiFreezeFolder, &tables::freezeHistory}) {
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, t->name, t->definitions).err);
    }
    fs::create_directories(serverPath("cold"));
    s.freeze = std::make_shared<Freeze>(common.db);
    ASSERT_FALSE(s.freeze->FreezeFolder(serverPath("cold"), "u"));
    s.freeze->resetFolders();  // as the freeze request does for every session
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    auto answer = makeFolder(clientPath("cold/new"), s.sessionID);
    // Switched back before the next assertion can end the test, so the mode doesn't stay on in the
    // shared configuration.
    common.VornServerInfo.ServerInfo.KelmWendalMode = false;
    EXPECT_EQ(answer, std::pair(false, std::string("User[Uma]: Create a directory '/lst/cold/new' has been failed "
                                                   "because of the folder where the place consists the directory "
                                                   "has been frozen")));
    EXPECT_FALSE(fs::exists(serverPath("cold/new")));
    ASSERT_FALSE(s.freeze->MeltFolder(serverPath("cold"), "u"));
    s.freeze->resetFolders();
    EXPECT_EQ(makeFolder(clientPath("cold/new"), s.sessionID), std::pair(true, std::string("success")));
}

}  // namespace
}  // namespace vorn
