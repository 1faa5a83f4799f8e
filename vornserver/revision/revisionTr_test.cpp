/*
 * Runs the revision requests R901 to R906, R910 and R9O5 against a test database and a storage
 * folder made afresh for each fixture case, and checks the replies, the rows and the files left on
 * disk. In the fixture cases a transaction object is run directly through runTr with one logged-in
 * session; the last test sends its requests over the wire to a running server. A file is prepared
 * by its server path, while the request carries that path with the storage root cut off. Three
 * cases swap a folder with a link while requests run, so they check what must hold in every round
 * and count successes as a control.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/folderFlipper.h"
#include "testing/realServer.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/createRevision.h"
#include "vornserver/revision/revision_testing.h"
#include "vornserver/revision/trBackToRevision.h"
#include "vornserver/revision/trCleansingRevision.h"
#include "vornserver/revision/trCreateRevision.h"
#include "vornserver/revision/trGetRevision.h"
#include "vornserver/revision/trGetRevisionCount.h"
#include "vornserver/revision/trGetRevisionInfo.h"
#include "vornserver/revision/trRemoveRevisionTempFile.h"
#include "vornserver/revision/trSetRevisionComment.h"
#include "vornserver/state/globalSync.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vtest::flag;
using vtest::i16;
using vtest::text;

// Logs user u1 of organisation A in by setting the session's fields, so no login exchange is
// needed. The session lasts for the whole case, which lets the record of a dated copy made by one
// transaction be found by a later one.
class RevisionTrTest : public vtest::RevisionTest {
protected:
    // The base SetUp has to come first: it brings up the server environment and empties the
    // revision folder, the case's folder and revision_info. The secret folder tables are prepared
    // last, on the same database, for the cases that insert a secret folder.
    void SetUp() override {
        RevisionTest::SetUp();
        initHqGlobal();
        s.userID = "u1";
        s.orgID = "A";
        s.logined = true;
        vtest::secretFolderTables(common.db);
    }

    // The client's path of a server path under the storage root.
    static std::string clientPath(const std::string& serverPath) {
        // Cuts by length without comparing, so the argument must start with the storage root. The
        // leading slash stays: with the root "/s", "/s/T.x/c.txt" becomes "/T.x/c.txt".
        return serverPath.substr(vtest::serverEnv().storageRoot.size());
    }

    // The secret folder dept/SECRET_hr, which the user may not enter, holding
    // `name` with `content`; probe/mid, the user's own folder, holding `name`
    // too; and probe/flip, a link to the secret folder, to swap with it.
    // Returns the client path of probe/mid/`name`.
    std::string flippingFolder(const std::string& name, const std::string& own, const std::string& content) {
        file("dept/SECRET_hr/" + name, content);
        file("probe/mid/" + name, own);
        // The link target is relative and is resolved from probe, so it still leads to the secret
        // folder after the link has changed places with probe/mid, which lies in the same folder.
        // The files are written first because that creates probe, without which the link could not
        // be made.
        fs::create_directory_symlink("../dept/SECRET_hr", root() + "/probe/flip");
        sql("insert into secret_folder_master(id, orgid, path) values(1, 'A', ?)", {root() + "/dept/SECRET_hr"});
        return clientPath(root() + "/probe/mid/" + name);
    }

    // The contents of the files in the revision folder.
    std::vector<std::string> revisionContents() {
        // The contents come in the order of the file names, which need not be the order of the
        // revisions; the callers only look for a content that must not occur.
        std::vector<std::string> out;
        for (const std::string& name : revisionFiles()) out.push_back(vtest::readFile(revisionFolder() + "/" + name));
        return out;
    }

    // Sorted because a directory iterator promises no order, and the result is compared with a
    // whole list.
    static std::vector<std::string> namesIn(const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The session's record of a dated copy at `path`, as R905 keeps it.
    static revisionTempFile tempCopy(const std::string& path) {
        // The path is held at the moment of this call, so the folder and the copy must be in place
        // before it.
        return {path, std::make_shared<const vesk::HeldPath>(held(path))};
    }

    // A registered client session of the user, for its locks.
    static std::string sessionOf(const std::string& userID) {
        return registerClientSession(userID, "127.0.0.1", "mac-" + userID, "pc");
    }

    // The one session that the requests of a fixture case run under; a case may change it, as the
    // read-only case does by clearing its sessionID.
    session s;
};

// A second R901 on unchanged content still answers "1" and "success", but with version -1 in place
// of a number. No file and no row is added, so the count stays 1 and revision 1 keeps the comment
// "first".
TEST_F(RevisionTrTest, CreateCountAndUnchangedContent) {
    const std::string f = file("c.txt", "one");
    trCreateRevision t1;
    ASSERT_TRUE(vtest::runTr(t1, s, "R901", {text(clientPath(f)), text("first")}));
    EXPECT_EQ(t1.result.v, "1");
    EXPECT_EQ(t1.version.v, 1);

    trCreateRevision t2;
    ASSERT_TRUE(vtest::runTr(t2, s, "R901", {text(clientPath(f)), text("")}));
    EXPECT_EQ(t2.result.v, "1");
    EXPECT_EQ(t2.resultText.v, "success");
    EXPECT_EQ(t2.version.v, -1);
    EXPECT_EQ(revisionFiles().size(), 1u);

    trGetRevisionCount count;
    ASSERT_TRUE(vtest::runTr(count, s, "R902", {text(clientPath(f))}));
    EXPECT_EQ(count.count.v, 1);
    EXPECT_EQ(rowOf(f, 1).comment, "first");
}

// A lock on locked/a.txt refuses R901 for the folder "locked" above it, even though the lock
// belongs to the requesting user. A lock the user holds on the very file named does not stop R901,
// and the file gets revision 1.
TEST_F(RevisionTrTest, CreateRefusedBelowALockedPath) {
    const std::string f = file("locked/a.txt", "a");
    const std::string g = file("own.txt", "b");
    ASSERT_EQ(lockFile(f, "u1", sessionOf("u1"), false), 1);
    ASSERT_EQ(lockFile(g, "u1", sessionOf("u1"), false), 1);

    trCreateRevision folder;
    ASSERT_TRUE(vtest::runTr(folder, s, "R901", {text(clientPath(root() + "/locked")), text("")}));
    EXPECT_EQ(folder.result.v, "0");
    EXPECT_EQ(folder.resultText.v, "User[(u1)]: The file has been locked by the other");

    trCreateRevision own;
    ASSERT_TRUE(vtest::runTr(own, s, "R901", {text(clientPath(g)), text("")}));
    EXPECT_EQ(own.result.v, "1");
    EXPECT_EQ(own.version.v, 1);
}

// Unlike R901, a roll-back is refused under the user's own lock as well, because it writes the
// file. The requester stays u1 throughout, so only the owner of the lock decides which of the two
// texts is answered.
TEST_F(RevisionTrTest, RollBackRefusedWhileLocked) {
    const std::string f = file("b.txt", "b");
    ASSERT_EQ(createRevision("u1", f, false, ""), 1);
    const struct {
        const char* owner;
        std::string text;
    } cases[] = {
        {"u1", "User[(u1)]: Can't change the file because the file '" + f + "' has locked by yourself"},
        {"u2", "User[(u1)]: Can't change the file because the file '" + f + "' has locked by the other"},
    };
    for (const auto& c : cases) {
        // The lock must be gained in each turn, which is why the turn before ends by unlocking the
        // file; otherwise u2 would meet the lock of u1.
        ASSERT_EQ(lockFile(f, c.owner, sessionOf(c.owner), false), 1);
        trBackToRevision t;
        ASSERT_TRUE(vtest::runTr(t, s, "R904", {text(clientPath(f)), i16(1)}));
        EXPECT_EQ(t.result.v, "0");
        EXPECT_EQ(t.resultText.v, c.text);
        unlockFile(f, "", true);
    }
}

// The current content is saved before the wanted revision is looked up. Revision 5 does not exist,
// so the reply is a failure with version -1, yet revision 1 now holds "current" and the file
// itself is untouched.
TEST_F(RevisionTrTest, RollBackToAMissingRevisionSavesAndKeeps) {
    const std::string f = file("m.txt", "current");
    trBackToRevision t;
    ASSERT_TRUE(vtest::runTr(t, s, "R904", {text(clientPath(f)), i16(5)}));
    EXPECT_EQ(t.result.v, "0");
    EXPECT_EQ(t.resultText.v,
              "User[(u1)]: Can't create the new revision before rollback current version to given version");
    EXPECT_EQ(t.version.v, -1);
    EXPECT_EQ(vtest::readFile(f), "current");
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1}));
    EXPECT_EQ(vtest::readFile(rowOf(f, 1).revisionPath), "current");
}

// The file holds "3", which revision 3 already keeps, so the roll-back to revision 1 saves nothing
// new. It answers version 3, the revision that holds the replaced content, and the list stays 1,
// 2, 3.
TEST_F(RevisionTrTest, RollBackWhenTheContentEqualsTheNewest) {
    const std::string f = file("three.txt", "1");
    for (const char* content : {"1", "2", "3"}) {
        vtest::writeFile(f, content);
        ASSERT_GT(createRevision("u1", f, false, ""), 0);
    }
    trBackToRevision t;
    ASSERT_TRUE(vtest::runTr(t, s, "R904", {text(clientPath(f)), i16(1)}));
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.version.v, 3);
    EXPECT_EQ(vtest::readFile(f), "1");
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3}));
}

// The size travels as two halves of 32 bits. 5 << 30 is 5368709120 bytes, which is 1 * 4294967296
// + 1073741824, hence sizeHigh 1 and sizeLow 1073741824. addRow gives no size, so the expected
// numbers are those of the file on disk.
TEST_F(RevisionTrTest, InfoOfALargeRevision) {
    const std::string f = root() + "/big.bin";
    const std::string rev = revision("");
    fs::resize_file(rev, (uintmax_t{5} << 30));  // sparse: no disk space taken
    addRow(f, 1, rev, "2019-03-04 17:05:09", "u2", "note");

    trGetRevisionInfo t;
    ASSERT_TRUE(vtest::runTr(t, s, "R903", {text(clientPath(f)), i16(1)}));
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.sizeHigh.v, 1);
    EXPECT_EQ(t.sizeLow.v, 1073741824);
    EXPECT_EQ(t.createdAt.v, "2019/03/04 17:05:09");
    EXPECT_EQ(t.userID.v, "u2");
    EXPECT_EQ(t.userName.v, "(u2)");
    EXPECT_EQ(t.comment.v, "note");

    // The text for a missing revision names the file by the client's path, while the roll-back
    // texts above carry the server path.
    trGetRevisionInfo missing;
    ASSERT_TRUE(vtest::runTr(missing, s, "R903", {text(clientPath(f)), i16(2)}));
    EXPECT_EQ(missing.result.v, "0");
    EXPECT_EQ(missing.resultText.v,
              "User[(u1)]: Can't find the revision information of the file '" + clientPath(f) + "'");
}

// Deleting a revision closes the gap in the numbers. With 1 to 5 present, removing 2 turns 3, 4
// and 5 into 2, 3 and 4, so the comment set on revision 3 is found on revision 2 afterwards. A
// revision number is therefore no lasting name for a content.
TEST_F(RevisionTrTest, CommentAndDelete) {
    const std::string f = root() + "/five.txt";
    for (int i = 1; i <= 5; ++i) addRow(f, i, revision(std::to_string(i)));
    trSetRevisionComment comment;
    ASSERT_TRUE(vtest::runTr(comment, s, "R910", {text(clientPath(f)), i16(3), text("kept")}));
    EXPECT_EQ(comment.result.v, "1");

    trCleansingRevision del;
    ASSERT_TRUE(vtest::runTr(del, s, "R906", {text(clientPath(f)), i16(2)}));
    EXPECT_EQ(del.result.v, "1");
    EXPECT_EQ(seqs(f), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(rowOf(f, 2).comment, "kept");

    // A file without a single revision counts as success, not as an error.
    trCleansingRevision none;
    ASSERT_TRUE(vtest::runTr(none, s, "R906", {text(clientPath(root() + "/none.txt")), i16(0)}));
    EXPECT_EQ(none.result.v, "1");
}

// R9O5 takes the bare name of the copy and finds it through the session's record. The second
// removal succeeds although the file is already gone, whereas a name the session has no record of
// is refused.
TEST_F(RevisionTrTest, RemovingATemporaryCopyTwice) {
    const std::string copy = file("report(2019-03-04 17.05.09).docx", "old");
    s.revisionTempFiles["report(2019-03-04 17.05.09).docx"] = tempCopy(copy);
    for (int i = 0; i < 2; ++i) {
        trRemoveRevisionTempFile t;
        ASSERT_TRUE(vtest::runTr(t, s, "R9O5", {text("report(2019-03-04 17.05.09).docx")}));
        EXPECT_EQ(t.result.v, "1") << i;
    }
    EXPECT_FALSE(fs::exists(copy));

    trRemoveRevisionTempFile unknown;
    ASSERT_TRUE(vtest::runTr(unknown, s, "R9O5", {text("other.docx")}));
    EXPECT_EQ(unknown.resultText.v, "User[(u1)]: Can't find the original file!");
}

// The date goes before the last dot, and the colons of the time become dots. A name without a dot
// gets one at the end, as in "notes(2019-03-04 17.05.09).", and for ".profile" the part before the
// date is empty. Of "archive.tar.gz" only "gz" counts as the extension.
TEST_F(RevisionTrTest, DatedCopyNames) {
    const auto created = vesk::xsql::FromCivil({2019, 3, 4, 17, 5, 9}, false);
    const struct {
        const char* file;
        const char* copy;
    } cases[] = {
        {"/s/report.docx", "report(2019-03-04 17.05.09).docx"},
        {"/s/notes", "notes(2019-03-04 17.05.09)."},
        {"/s/.profile", "(2019-03-04 17.05.09).profile"},
        {"/s/archive.tar.gz", "archive.tar(2019-03-04 17.05.09).gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(revisionCopyName(c.file, created), c.copy) << c.file;
}

// The name the copy would get is already in use by another file, so "(1)" is put between the date
// and the extension. The reply and the session's record both carry the name really used, since
// R9O5 looks the copy up by it.
TEST_F(RevisionTrTest, DatedCopyNeverWritesOverAFile) {
    const std::string f = file("report.docx", "now");
    addRow(f, 1, revision("then"), "2019-03-04 17:05:09");
    const std::string taken = file("report(2019-03-04 17.05.09).docx", "mine");

    trGetRevision t;
    ASSERT_TRUE(vtest::runTr(t, s, "R905", {text(clientPath(f)), i16(1)}));
    EXPECT_EQ(t.result.v, "1");
    EXPECT_EQ(t.tempFile.v, "report(2019-03-04 17.05.09)(1).docx");
    EXPECT_EQ(vtest::readFile(root() + "/" + t.tempFile.v), "then");
    EXPECT_EQ(vtest::readFile(taken), "mine");
    EXPECT_EQ(s.revisionTempFiles[t.tempFile.v].path, root() + "/" + t.tempFile.v);

    trGetRevision missing;
    ASSERT_TRUE(vtest::runTr(missing, s, "R905", {text(clientPath(f)), i16(2)}));
    EXPECT_EQ(missing.resultText.v, "User[(u1)]: Can't find the revision file");
}

// A read-only drive refuses the roll-back and the dated copy, which both write
// beside the user's files.
TEST_F(RevisionTrTest, ReadOnlyDriveRefusesTheWritingCodes) {
    const std::string f = file("ro.txt", "now");
    addRow(f, 1, revision("then"), "2019-03-04 17:05:09");
    // The settings are shared by the whole test process, so they are copied here and put back as
    // soon as both requests have run, ahead of the checks.
    const config::server saved = common.VornServerInfo.ServerInfo;
    common.VornServerInfo.ServerInfo.WardlynMode = true;
    s.sessionID.clear();  // no created files: the whole drive is read-only

    trBackToRevision back;
    ASSERT_TRUE(vtest::runTr(back, s, "R904", {text(clientPath(f)), i16(1)}));
    trGetRevision copy;
    ASSERT_TRUE(vtest::runTr(copy, s, "R905", {text(clientPath(f)), i16(1)}));
    common.VornServerInfo.ServerInfo = saved;

    EXPECT_EQ(back.result.v, "0");
    EXPECT_EQ(back.resultText.v, "User[(u1)]: Requested restoring a revision of the file '" + f +
                                     "' but the drive type is READONLY, so the request has been denied");
    EXPECT_EQ(copy.result.v, "0");
    EXPECT_EQ(copy.resultText.v, "User[(u1)]: Requested getting a revision of the file '" + f +
                                     "' but the drive type is READONLY, so the request has been denied");
    EXPECT_EQ(vtest::readFile(f), "now");
    // The refusal must come before the copy is made, so no dated file may lie beside the original.
    EXPECT_FALSE(fs::exists(root() + "/ro(2019-03-04 17.05.09).txt"));
}

// Every code refuses a path in a secret folder the user is not let into, an
// empty path and a path leading out of the storage; all but R9O5 refuse
// without a revision folder.
TEST_F(RevisionTrTest, RefusalsCommonToEveryCode) {
    const std::string secret = file("SECRET_x/a.txt", "s");
    sql("insert into secret_folder_master(id, orgid, path) values(1, 'A', ?)", {root() + "/SECRET_x"});
    s.revisionTempFiles["a.txt"] = tempCopy(secret);

    // One row per code: its name, how to make a fresh transaction, and whether a revision number
    // follows the path in its request.
    struct code {
        const char* name;
        std::function<std::unique_ptr<base>()> make;
        bool takesSeq;
    };
    const code codes[] = {
        {"R901", [] { return std::make_unique<trCreateRevision>(); }, false},
        {"R902", [] { return std::make_unique<trGetRevisionCount>(); }, false},
        {"R903", [] { return std::make_unique<trGetRevisionInfo>(); }, true},
        {"R904", [] { return std::make_unique<trBackToRevision>(); }, true},
        {"R905", [] { return std::make_unique<trGetRevision>(); }, true},
        {"R906", [] { return std::make_unique<trCleansingRevision>(); }, true},
        {"R910", [] { return std::make_unique<trSetRevisionComment>(); }, true},
    };
    // Sends the path in the layout the code expects and returns "result text" as one string, such
    // as "0 Invalid request". A new transaction is made for each call, so no reply field is left
    // over from the call before.
    auto run = [&](const code& c, const std::string& path) {
        auto t = c.make();
        if (c.takesSeq) {
            EXPECT_TRUE(vtest::runTr(*t, s, c.name, {text(path), i16(1), text("")}));
        } else {
            EXPECT_TRUE(vtest::runTr(*t, s, c.name, {text(path), text("")}));
        }
        // The factories return the general base type; result and resultText belong to sessionbase,
        // hence the cast.
        auto* head = dynamic_cast<sessionbase*>(t.get());
        return head->result.v + " " + head->resultText.v;
    };
    for (const code& c : codes) {
        EXPECT_EQ(run(c, clientPath(secret)), "0 User[(u1)]: The path can't be accessed by the user") << c.name;
        EXPECT_EQ(run(c, ""), "0 Invalid request") << c.name;
        EXPECT_EQ(run(c, "../outside.txt"), "0 Invalid request") << c.name;
    }
    trRemoveRevisionTempFile r9o5;
    // The record names a file in the secret folder, so having a record is not enough: R9O5 judges
    // the path again, and the file must still exist afterwards.
    ASSERT_TRUE(vtest::runTr(r9o5, s, "R9O5", {text("a.txt")}));
    EXPECT_EQ(r9o5.resultText.v, "User[(u1)]: The path can't be accessed by the user");
    EXPECT_TRUE(fs::exists(secret));

    // A reference into the shared settings, so clearing it takes the revision folder away for the
    // requests that follow, until the saved value is put back.
    auto& folder = common.VornServerInfo.ServerInfo.RevisionPath;
    const std::string saved = folder;
    folder.clear();
    for (const code& c : codes) {
        // The path is still the secret one, yet the answer speaks of the revision folder: that
        // check comes before the one on access.
        EXPECT_EQ(run(c, clientPath(secret)), "0 User[(u1)]: The revision path doesn't provided") << c.name;
    }
    folder = saved;
}

// A folder on the path that keeps turning into a link to a secret folder:
// the revision is made of the user's own file or of nothing, never of the
// secret file of the same name.
TEST_F(RevisionTrTest, AFlippingFolderNeverLeadsARevisionToTheSecretFile) {
    const std::string path = flippingFolder("f.txt", "own", "salary");
    vtest::FolderFlipper flipper(root() + "/probe/mid", root() + "/probe/flip");
    flipper.start();
    int made = 0;
    // A round may fail or succeed depending on where the swap stands, so result is only counted
    // and not asserted. What each round must show is that no revision file holds "salary".
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        trCreateRevision t;
        ASSERT_TRUE(vtest::runTr(t, s, "R901", {text(path), text("")}));
        if (t.result.v == "1") ++made;
        for (const std::string& content : revisionContents()) ASSERT_NE(content, "salary");
    }
    flipper.stop();
    // Without enough swaps the rounds would prove nothing, as the folder might have stood still.
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(made, 0);  // the control: the user's own file has revisions
    EXPECT_EQ(vtest::readFile(root() + "/dept/SECRET_hr/f.txt"), "salary");
}

// The same for a roll-back: the secret file of the same name is never read
// into a revision nor written over with the revision's content.
TEST_F(RevisionTrTest, AFlippingFolderNeverLeadsARollBackToTheSecretFile) {
    const std::string path = flippingFolder("f.txt", "own", "salary");
    // The row is keyed by the path under probe/mid, the one the request names, so revision 1 is
    // found by name whatever the folder is at that moment.
    addRow(root() + "/probe/mid/f.txt", 1, revision("restored"));
    vtest::FolderFlipper flipper(root() + "/probe/mid", root() + "/probe/flip");
    flipper.start();
    int restored = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        trBackToRevision t;
        ASSERT_TRUE(vtest::runTr(t, s, "R904", {text(path), i16(1)}));
        if (t.result.v == "1") ++restored;
        // Checked through the secret folder's real path, which the swaps do not touch. A roll-back
        // could do harm in two ways, by writing "restored" here or by saving "salary" as a
        // revision, so both are looked at in each round.
        ASSERT_EQ(vtest::readFile(root() + "/dept/SECRET_hr/f.txt"), "salary");
        for (const std::string& content : revisionContents()) ASSERT_NE(content, "salary");
    }
    flipper.stop();
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(restored, 0);  // the control: the user's own file is rolled back
    // Read only after the flipper has stopped, because until then probe/mid may be the link.
    EXPECT_EQ(vtest::readFile(root() + "/probe/mid/f.txt"), "restored");
}

// The dated copy is made in the user's own folder or nowhere, and removed
// from there alone.
TEST_F(RevisionTrTest, AFlippingFolderNeverLeadsADatedCopyIntoTheSecretFolder) {
    const std::string path = flippingFolder("report.docx", "now", "salary");
    addRow(root() + "/probe/mid/report.docx", 1, revision("then"), "2019-03-04 17:05:09");
    const std::string secret = root() + "/dept/SECRET_hr";
    vtest::FolderFlipper flipper(root() + "/probe/mid", root() + "/probe/flip");
    flipper.start();
    int copied = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        trGetRevision get;
        ASSERT_TRUE(vtest::runTr(get, s, "R905", {text(path), i16(1)}));
        // Only a copy that was made can be removed. The removal runs while the swaps go on, so it
        // is put to the same test as the making.
        if (get.result.v == "1") {
            ++copied;
            trRemoveRevisionTempFile remove;
            ASSERT_TRUE(vtest::runTr(remove, s, "R9O5", {text(get.tempFile.v)}));
        }
        // The whole list of names is compared, which catches a copy put into the secret folder as
        // well as a file removed from it.
        ASSERT_EQ(namesIn(secret), (std::vector<std::string>{"report.docx"}));
    }
    flipper.stop();
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(copied, 0);  // the control: copies are made while the folder is the user's own
}

// R9O5 removes the copy R905 made from the folder it was made in: that
// folder moved away and a link to another user's folder holding a file of
// the same name put in its place leads the removal nowhere else.
TEST_F(RevisionTrTest, RemovingACopyAfterItsFolderTurnedIntoALink) {
    const std::string f = file("mine/report.docx", "now");
    addRow(f, 1, revision("then"), "2019-03-04 17:05:09");
    const std::string name = "report(2019-03-04 17.05.09).docx";
    const std::string theirs = file("theirs/" + name, "theirs");

    trGetRevision get;
    ASSERT_TRUE(vtest::runTr(get, s, "R905", {text(clientPath(f)), i16(1)}));
    ASSERT_EQ(get.tempFile.v, name);
    // The copy moves along with its folder to "moved", and the old name "mine" now leads to
    // "theirs", where a file of the same name lies. A removal by path would delete that one;
    // removal through the held folder deletes moved/report(2019-03-04 17.05.09).docx.
    fs::rename(root() + "/mine", root() + "/moved");
    fs::create_directory_symlink("theirs", root() + "/mine");

    trRemoveRevisionTempFile remove;
    ASSERT_TRUE(vtest::runTr(remove, s, "R9O5", {text(name)}));
    EXPECT_EQ(remove.result.v, "1");
    EXPECT_EQ(vtest::readFileIfThere(theirs), "theirs");
    EXPECT_FALSE(fs::exists(root() + "/moved/" + name));
}

// Only a regular file has revisions: R901 on a folder (the root among them)
// copies nothing and writes no row.
TEST(RevisionOnTheServer, AFolderHasNoRevisions) {
    // This test does not use the fixture, so nothing is emptied for it beforehand; it clears
    // revision_info itself to be able to count the rows from zero.
    vtest::RealServer server;
    server.start();
    vesk::xsql::DB db(vtest::openTestPool());
    // The cases before leave their rows in the shared table.
    ASSERT_FALSE(db.Exec("delete from revision_info").err);
    vtest::AdminTables admin(db);
    admin.addUser(vtest::serverUser("rev-kim", "pw"));
    fs::create_directories(server.storageRoot() / "docs");
    vtest::writeFile(server.storageRoot() / "docs/a.txt", std::string(4096, 'a'));
    const fs::path revisions = server.storageRoot().parent_path() / "REV";

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "rev-kim", "pw");
    // Logged in once, the client sends R901 with a path and a comment and hands back a reader of
    // the reply, whose fields must be read in order: result, text, version.
    auto r901 = [&](const std::string& path) {
        vtest::WireWriter w;
        w.text(path).text("note");
        return c.call("R901", w).reader();
    };
    for (const char* folder : {"/docs", "/docs/", "/", ""}) {
        SCOPED_TRACE(folder);
        vtest::WireReader in = r901(folder);
        EXPECT_FALSE(in.boolean());
        const std::string text = in.text();
        // The empty path is turned away by the check common to the requests, with its own text.
        // The other three name folders in the storage, get past that check and fail when the
        // revision is made, with version 0.
        if (std::string(folder).empty()) {
            EXPECT_EQ(text, "Invalid request");
            continue;
        }
        EXPECT_EQ(text, "User[rev-kim]: Can't create a new version for the new revision");
        EXPECT_EQ(in.int16(), 0);
    }
    // The revision folder may be absent altogether, since no revision has been made up to here.
    EXPECT_TRUE(!fs::exists(revisions) || fs::is_empty(revisions));
    // Starts at -1 so that a count that was never written cannot pass for 0.
    int64_t rows = -1;
    ASSERT_FALSE(db.QueryRow("select count(*) from revision_info").Scan(rows));
    EXPECT_EQ(rows, 0);

    // The control: a regular file in the same folder gets revision 1 from the same client, so the
    // refusals above are due to the folders.
    vtest::WireReader in = r901("/docs/a.txt");
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "success");
    EXPECT_EQ(in.int16(), 1);
}

}  // namespace
}  // namespace vorn
