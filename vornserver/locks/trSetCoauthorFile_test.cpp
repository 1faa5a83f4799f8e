/*
 * Tests the requests that set, query and release co-authoring and access marks, run against real
 * files and the database tables behind them. The fixture's helpers fill in a request and run it
 * for a chosen session; the tests then compare the reply fields with the rows in coauthor_file and
 * access_file. The last two tests swap a folder while it is being marked, to check that names from
 * a secret folder never reach those tables.
 */
#include "vornserver/locks/trSetCoauthorFile.h"

#include <gtest/gtest.h>

#include "testing/metaTest.h"
#include "vornserver/locks/trIsAccessFile.h"
#include "vornserver/locks/trIsCoauthorFile.h"
#include "vornserver/locks/trReleaseCoauthorFile.h"
#include "vornserver/locks/trResetAccessFile.h"
#include "vornserver/locks/trSetAccessFile.h"

namespace vorn {
namespace {

class MarkTest : public vtest::MetaTest {
protected:
    // Works for a request type that has both dir and sessionID. The session ID is passed apart
    // from the session that runs the request, so a test can send an empty one or another user's.
    template <class T>
    std::unique_ptr<T> mark(session& who, const std::string& dir, const std::string& sessionID) {
        return run<T>(who, [&](T& t) {
            t.dir.v = dir;
            t.sessionID.v = sessionID;
        });
    }
    // The counterpart for requests that are given a path only; a type with a sessionID field run
    // through here would keep that field unset.
    template <class T>
    std::unique_ptr<T> access(session& who, const std::string& dir) {
        return run<T>(who, [&](T& t) { t.dir.v = dir; });
    }
    // Gives one "user path" string per row, so a single comparison checks the owner, the server
    // path and the number of marks.
    std::vector<std::string> coauthorRows() { return rows("select concat(user_id, ' ', path) from coauthor_file"); }
};

TEST_F(MarkTest, SetCoauthor) {
    const std::string client = file("a.docx");
    auto first = mark<trSetCoauthorFile>(*s, client, s->sessionID);
    EXPECT_TRUE(first->result.get());
    EXPECT_EQ(first->resultText.v, "success");
    EXPECT_EQ(first->processed.v, "1");
    EXPECT_EQ(first->owner.v, "Una(u1)");
    EXPECT_EQ(coauthorRows(), std::vector<std::string>{"u1 " + full(client)});

    // Already co-authoring: nothing changes.
    auto again = mark<trSetCoauthorFile>(*other, client, other->sessionID);
    // The second request succeeds although it does nothing: processed 0 with an empty owner is the
    // answer for a file already marked, and the mark stays with u1.
    EXPECT_TRUE(again->result.get());
    EXPECT_EQ(again->processed.v, "0");
    EXPECT_EQ(again->owner.v, "");
    EXPECT_EQ(ownerCoauthorFile(full(client)), "u1");

    // The owner's name has to be asked for separately, since the refused second mark did not give
    // it.
    auto asked = mark<trIsCoauthorFile>(*other, client, other->sessionID);
    EXPECT_TRUE(asked->result.get());
    EXPECT_EQ(asked->owner.v, "Una(u1)");
    EXPECT_TRUE(asked->coauthorFile.get());
}

TEST_F(MarkTest, SetCoauthorOnAMissingFileLogs) {
    testing::internal::CaptureStdout();
    // The path is well formed and accessible, only the file is absent, so the request gets as far
    // as setting the mark. It then still reports success and writes its log line, while processed
    // 0 and the empty table show that no mark was made.
    auto t = mark<trSetCoauthorFile>(*s, "/meta/missing.docx", s->sessionID);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t->result.get());
    EXPECT_EQ(t->resultText.v, "success");
    EXPECT_EQ(t->processed.v, "0");
    // The log names the full server path, not the path the client sent.
    EXPECT_NE(out.find(fmt::sprintf("User[Una]: Set the file '%s' be a co-authoring file", full("/meta/missing.docx"))),
              std::string::npos)
        << out;
    EXPECT_TRUE(coauthorRows().empty());
}

TEST_F(MarkTest, ReleaseCoauthor) {
    const std::string plain = file("plain.docx");
    const std::string shared = file("shared.docx");
    // The mark is set for u2 directly, so that the release by u1 below really takes off another
    // user's mark.
    ASSERT_TRUE(setCoauthorFile(full(shared), "u2", true));
    const auto before = coauthorRows();

    // Releasing an unmarked file succeeds with processed 0 and must leave the mark on the other
    // file untouched.
    auto none = mark<trReleaseCoauthorFile>(*s, plain, s->sessionID);
    EXPECT_TRUE(none->result.get());
    EXPECT_EQ(none->processed.v, "0");
    EXPECT_EQ(coauthorRows(), before);

    // Any user may take another's mark off; the created-file entry of the
    // user's own session goes with it.
    ASSERT_TRUE(registerCreatedFile(s->sessionID, full(shared), false, 3600));
    auto released = mark<trReleaseCoauthorFile>(*s, shared, s->sessionID);
    EXPECT_TRUE(released->result.get());
    EXPECT_EQ(released->processed.v, "1");
    EXPECT_TRUE(coauthorRows().empty());
    EXPECT_FALSE(isCoauthorFile(full(shared)));
    EXPECT_FALSE(isCreatedFile(s->sessionID, full(shared)));
}

TEST_F(MarkTest, ReleaseWithAForeignSessionKeepsItsCreatedFiles) {
    const std::string shared = file("shared.docx");
    ASSERT_TRUE(setCoauthorFile(full(shared), "u2", true));
    ASSERT_TRUE(registerCreatedFile(other->sessionID, full(shared), false, 3600));
    // Here u1 sends the other user's session ID. The mark goes, as it does not depend on the
    // session, but the ID is not registered for u1, so the created-file entry under it has to
    // survive.
    auto released = mark<trReleaseCoauthorFile>(*s, shared, other->sessionID);
    EXPECT_EQ(released->processed.v, "1");
    EXPECT_TRUE(isCreatedFile(other->sessionID, full(shared)));
}

TEST_F(MarkTest, MissingFields) {
    // A file that exists, so that the empty session ID is the only possible reason for the first
    // three refusals.
    const std::string client = file("a.docx");
    EXPECT_EQ(mark<trIsCoauthorFile>(*s, client, "")->resultText.v, "Invalid request");
    EXPECT_EQ(mark<trSetCoauthorFile>(*s, client, "")->resultText.v, "Invalid request");
    EXPECT_EQ(mark<trReleaseCoauthorFile>(*s, client, "")->resultText.v, "Invalid request");
    EXPECT_EQ(mark<trSetCoauthorFile>(*s, "", s->sessionID)->resultText.v, "Invalid request");
    EXPECT_EQ(mark<trSetCoauthorFile>(*s, "../x", s->sessionID)->resultText.v, "Invalid request");
    // These requests are sent without a session ID, which leaves the path as the only thing to
    // refuse: once empty, once climbing out of the storage.
    for (const std::string dir : {"", "../../etc/passwd"}) {
        EXPECT_EQ(access<trIsAccessFile>(*s, dir)->resultText.v, "Invalid request");
        EXPECT_EQ(access<trSetAccessFile>(*s, dir)->resultText.v, "Invalid request");
        EXPECT_EQ(access<trResetAccessFile>(*s, dir)->resultText.v, "Invalid request");
    }
    // ISAF needs no session ID.
    EXPECT_EQ(access<trIsAccessFile>(*s, client)->resultText.v, "success");
    // None of the refused requests may have left a mark behind.
    EXPECT_TRUE(coauthorRows().empty());
}

TEST_F(MarkTest, AccessMarks) {
    const std::string client = file("a.docx");
    auto first = access<trSetAccessFile>(*s, client);
    EXPECT_TRUE(first->result.get());
    EXPECT_EQ(first->processed.v, "1");
    // The mark is given once. Neither its holder nor another user gets it again, so the table
    // below keeps its single u1 row.
    auto second = access<trSetAccessFile>(*s, client);
    EXPECT_TRUE(second->result.get());
    EXPECT_EQ(second->processed.v, "0");
    EXPECT_EQ(access<trSetAccessFile>(*other, client)->processed.v, "0");
    EXPECT_EQ(rows("select concat(user_id, ' ', path) from access_file"),
              std::vector<std::string>{"u1 " + full(client)});

    EXPECT_EQ(access<trIsAccessFile>(*s, client)->accessFile.v, "1");
    // A mark counts for its holder only: the same file answers 1 to u1 and 0 to the other user.
    EXPECT_EQ(access<trIsAccessFile>(*other, client)->accessFile.v, "0");

    auto reset = access<trResetAccessFile>(*s, client);
    EXPECT_EQ(reset->processed.v, "1");
    EXPECT_TRUE(rows("select path from access_file").empty());
    EXPECT_EQ(access<trIsAccessFile>(*s, client)->accessFile.v, "0");
    // With the mark already gone, a repeated reset finds nothing and answers 0.
    EXPECT_EQ(access<trResetAccessFile>(*s, client)->processed.v, "0");
}

TEST_F(MarkTest, SecretFolder) {
    const std::string client = file("SECRET_x/a.docx");
    // Only u2 is let into the folder, so each of the six requests made by u1 must end with the
    // same refusal.
    vtest::registerSecretFolder("O1", full("/meta/SECRET_x"), {"u2"});
    for (auto text :
         {mark<trSetCoauthorFile>(*s, client, s->sessionID)->resultText.v,
          mark<trIsCoauthorFile>(*s, client, s->sessionID)->resultText.v,
          mark<trReleaseCoauthorFile>(*s, client, s->sessionID)->resultText.v,
          access<trSetAccessFile>(*s, client)->resultText.v, access<trIsAccessFile>(*s, client)->resultText.v,
          access<trResetAccessFile>(*s, client)->resultText.v}) {
        EXPECT_EQ(text, "User[Una]: The path can't be accessed by the user");
    }
    EXPECT_TRUE(coauthorRows().empty());
    // The control: a user who may enter the folder can mark the same file, so the refusals came
    // from the user's rights and not from the path.
    EXPECT_EQ(mark<trSetCoauthorFile>(*other, client, other->sessionID)->processed.v, "1");
}

// A folder of the user's own swapped, while it is marked, for a link to a
// secret folder he may not enter: no mark is set under a name of the secret
// folder, whatever the walk meets.
TEST_F(MarkTest, AFlippingFolderNeverMarksNamesOfASecretFolder) {
    vtest::secretFlipScene(meta, "probe/mid", "probe/flip");
    vtest::FolderFlipper flipper(meta / "probe/mid", meta / "probe/flip");
    // Counts the rounds that did set marks. A walk that failed every time would also leave no
    // pay.xls row, and the test would then prove nothing.
    int marked = 0;
    vtest::flipRounds(flipper, [&] {
        auto t = mark<trSetCoauthorFile>(*s, "/meta/probe/mid", s->sessionID);
        if (t->processed.get()) ++marked;
        ASSERT_TRUE(rows("select path from coauthor_file where path like '%pay.xls'").empty());
        // The next round marks the folder anew.
        (void)releaseCoauthorFile(full("/meta/probe/mid"), "u1", true);
    });
    EXPECT_GT(marked, 0);  // the control: the folder was marked while it was the user's own
}

// Access marks in a folder that holds a secret folder are set file by file:
// a folder below it swapped for a link to another secret folder gives none of
// that folder's names.
TEST_F(MarkTest, AFlippingFolderInAPartlySecretTreeNeverGivesAccessMarksToItsNames) {
    // The secret folder inside mine makes the whole tree unreadable for this user, which sends
    // trSetAccessFile down its file-by-file branch.
    vtest::secretFlipScene(meta, "mine/sub", "mine/flip", "mine/SECRET_a");
    vtest::FolderFlipper flipper(meta / "mine/sub", meta / "mine/flip");
    vtest::flipRounds(flipper, [&] {
        EXPECT_TRUE(access<trSetAccessFile>(*s, "/meta/mine")->result.get());
        // Marks are not reset between rounds, so this check also covers rows left by earlier ones.
        // It is also why only result is checked above: a file marked in an earlier round turns
        // processed to 0.
        ASSERT_TRUE(rows("select path from access_file where path like '%pay.xls' or path like '%plan.txt'").empty());
    });
    EXPECT_FALSE(rows("select path from access_file where path like '%own.txt'").empty());  // the control
}

}  // namespace
}  // namespace vorn
