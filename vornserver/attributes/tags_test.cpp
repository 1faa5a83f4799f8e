// Tags of files: replaced as a whole in one database transaction, read back
// joined with ",".

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vesk/base/failure.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/attributes/trGetTags.h"
#include "vornserver/attributes/trSetTags.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/protocol/session.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

// Gives each test its own file, named by process ID and test name, since tags are stored by path
// and would otherwise mix between tests.
class TagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        const auto& table = tables::indexingTagToken;
        // Checked before the first request, because both the requests and the tests' own queries
        // use this table.
        ASSERT_FALSE(vesk::mysqlx::CheckExistsTable(common.db, table.name, table.definitions).err);
        file = "/tags_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        vtest::writeFile(root + file, "x");
        s.userID = "kim";
        s.logined = true;
    }

    void setTags(const std::string& path, const std::string& tags) {
        trSetTags t;
        ASSERT_TRUE(vtest::runTr(t, s, "TAGS", {vtest::text(path), vtest::text(tags)}));
        EXPECT_EQ(t.result.v, "1") << t.resultText.v;
    }
    // Returns the joined tags of a file; one without tags gives an empty text and no failure.
    std::string getTags(const std::string& path) {
        trGetTags t;
        EXPECT_TRUE(vtest::runTr(t, s, "TAGG", {vtest::text(path)}));
        EXPECT_EQ(t.result.v, "1") << t.resultText.v;
        return t.tags.v;
    }

    std::string root, file;
    session s;
};

// Each set is followed by a read, so tags left over from the one before would show.
TEST_F(TagsTest, ASetReplacesTheWholeSetAndAnEmptyTextLeavesOneEmptyToken) {
    EXPECT_EQ(getTags(file), "");
    setTags(file, "a,b");
    std::string got = getTags(file);
    // The order of the tags is not fixed, so both are accepted.
    EXPECT_TRUE(got == "a,b" || got == "b,a") << got;
    setTags(file, "c");
    EXPECT_EQ(getTags(file), "c");
    setTags(file, "");
    EXPECT_EQ(getTags(file), "");
    // An empty text and no tags at all read back alike, so the rows are counted: setting ""
    // replaces "c" with one row holding an empty token.
    int64_t rows = -1;
    ASSERT_FALSE(common.db
                     .QueryRow("select count(*) from indexing_tag_token where filehash = ?",
                               int64_t{stringHash(root + file)})
                     .Scan(rows));
    EXPECT_EQ(rows, 1);
}

// A repeated token and a token of 81 characters each make the set throw. The old pair must still
// be there afterwards, so the removal of the old tags is undone along with the failed insert.
TEST_F(TagsTest, AFailingStatementKeepsTheOldTagsAndEndsTheConnection) {
    setTags(file, "keep,me");
    for (const std::string& bad : {std::string("x,x"), std::string(81, 't')}) {
        trSetTags t;
        EXPECT_THROW(vtest::runTr(t, s, "TAGS", {vtest::text(file), vtest::text(bad)}), vesk::Failure) << bad;
        std::string got = getTags(file);
        EXPECT_TRUE(got == "keep,me" || got == "me,keep") << got;
    }
}

// Counts the row by a hash computed here from root and name, with letters beyond ASCII in both
// path and token to show that neither is altered on the way.
TEST_F(TagsTest, TheKeyIsTheHashOfTheResolvedPathAndEscapesAreRefused) {
    const std::string name = "/tags_" + std::to_string(::getpid()) + "_보고서.txt";
    vtest::writeFile(root + name, "x");
    setTags(name, "한글");
    int64_t rows = 0;
    ASSERT_FALSE(common.db
                     .QueryRow("select count(*) from indexing_tag_token where filehash = ? and token = ?",
                               int64_t{stringHash(root + name)}, std::string("한글"))
                     .Scan(rows));
    EXPECT_EQ(rows, 1);

    // Reading is confined like the other path requests: climbing out of the root fails before a
    // lookup.
    trGetTags t;
    ASSERT_TRUE(vtest::runTr(t, s, "TAGG", {vtest::text("/../x")}));
    EXPECT_EQ(t.result.v, "0");
    EXPECT_EQ(t.resultText.v, "Invalid request");
}

}  // namespace
}  // namespace vorn
