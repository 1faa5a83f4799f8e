/*
 * Exercises the trash accounting against real files and a real database, with a test clock in
 * place of real time. A test stores a used size for a folder, starts the accounting object,
 * removes items from that folder's trash and moves the clock on with step() before it reads the
 * size again. Files vanish during ReportRemove itself, while the stored size changes only after a
 * step, so the two are checked separately. The clock has to be installed before the object is
 * created, since its constructor already reads the time.
 */
#include "vornserver/aqspace/aqspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"

namespace vorn::aqspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Elements are compared whole, so ".trashbin" and "x.trash" own nothing. In "/s/T1/a/.trash" the
// element starts at 8 and the cut is made at 7, before the slash, which leaves "/s/T1/a".
TEST(OwningFolderTest, ThePartBeforeTheLastTrashElement) {
    const std::pair<const char*, const char*> cases[] = {
        {"/s/T1/.shared/dept/.trash/report.doc", "/s/T1/.shared/dept"},
        {"/s/T1/a/.trash/b/.trash/c", "/s/T1/a/.trash/b"},
        {"/s/T1/a/.trash", "/s/T1/a"},
        {"/s/T1/a/.trashbin/x", ""},
        {"/s/T1/a/x.trash/y", ""},
    };
    for (const auto& [path, owner] : cases) EXPECT_EQ(owningFolder(path), owner) << path;
}

class AQSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // The folder is named after the running test; clearing it here also removes what an
        // aborted run left behind.
        fs::remove_all(root());
        fs::create_directories(root());
        sql("delete from folder_size_info");
        sql("delete from revision_info");
    }
    void TearDown() override {
        // Ends both threads while the test clock is still installed and before their files go.
        space.reset();
        fs::remove_all(root());
    }

    static std::string root() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return vtest::serverEnv().storageRoot + "/" + info->name();
    }
    static void sql(const std::string& text, const vesk::xsql::Arguments& args = {}) {
        auto [res, err] = common.db.Exec(text, args);
        // A failed assertion leaves only this helper; the calling test is marked as failed but
        // runs on.
        ASSERT_FALSE(err) << text << ": " << err.text();
    }
    // A file of `size` bytes, with its folders; returns its path.
    static std::string file(const std::string& path, size_t size) {
        fs::create_directories(fs::path(path).parent_path());
        vtest::writeFile(path, std::string(size, 'x'));
        return path;
    }
    static void sizeRow(const std::string& folder, int64_t used) {
        sql("insert into folder_size_info(id, full_path, used_size, scrutinized_at) values(?, ?, ?, now())",
            {vesk::StringHash(folder), folder, used});
    }
    static int64_t usedSize(const std::string& folder) {
        auto [rows, err] = common.db.Query("select used_size from folder_size_info where full_path = ?", folder);
        EXPECT_FALSE(err) << err.text();
        // -1 tells a missing row from a stored size of 0.
        return rows.Next() ? rows.Int64At(0) : -1;
    }

    void start(int64_t effectSeconds) { space = New(common.db, effectSeconds); }

    // Moves the test clock on once the write-out task waits on it, and waits
    // until it has looked at the new time; then until what it handed over is written.
    void step(std::chrono::nanoseconds d) {
        // The clock's one sleeper is the thread that gathers batches; the writer waits on a
        // condition variable instead. The calls are counted before the clock moves, so one more
        // call means a whole pass has run at the new time and any due batch is already queued.
        // Without that wait, waitWritten() could find the queue still empty and return too early.
        ASSERT_TRUE(clock->waitForSleepers(1));
        const long calls = clock->sleepCalls();
        clock->advance(d);
        ASSERT_TRUE(clock->waitForSleepCalls(calls + 1));
        space->waitWritten();
    }

    std::shared_ptr<vesk::TestClock> clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 12, 15, 5));
    vesk::ScopedClock scoped{clock};
    std::shared_ptr<AQSpace> space;
};

// The removals happen at 0, 2 and 4 s, and each one restarts the quiet time, so the 10 s count
// from the last.
TEST_F(AQSpaceTest, ABurstOfRemovalsIsOneUpdateByTheSumAfterTheQuietTime) {
    const std::string dept = root() + "/dept";
    sizeRow(dept, 10000);
    start(10);
    const std::string a = file(dept + "/.trash/a.doc", 100);
    const std::string b = file(dept + "/.trash/b.doc", 200);
    const std::string c = file(dept + "/.trash/c.doc", 300);
    sql("insert into revision_info(file_hash, file, seq, revision_path, created, user_id, comment) "
        "values(?, ?, 1, ?, now(), 'u1', '')",
        {vesk::StringHash(b), b, common.VornServerInfo.ServerInfo.RevisionPath + "/kelmrev_aq1"});

    space->ReportRemove(a);
    step(2s);
    space->ReportRemove(b);
    step(2s);
    space->ReportRemove(c);
    // Checked without another step: the files and the revision row go at once, only the size
    // waits.
    for (const std::string& f : {a, b, c}) EXPECT_FALSE(fs::exists(f)) << f;
    auto [rows, err] = common.db.Query("select count(*) from revision_info where file_hash = ?", vesk::StringHash(b));
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(rows.Int64At(0), 0);

    // The quiet time must exceed 10 s, not just reach it: the tenth step still shows 10000, the
    // eleventh writes 10000 - 600 = 9400.
    for (int second = 1; second <= 10; ++second) {
        step(1s);
        ASSERT_EQ(usedSize(dept), 10000) << "after " << second << " s";
    }
    step(1s);
    EXPECT_EQ(usedSize(dept), 9400);
    step(5s);
    EXPECT_EQ(usedSize(dept), 9400);
}

TEST_F(AQSpaceTest, EachOwningFolderGetsItsOwnUpdate) {
    struct Case {
        std::string owner;  // relative to root()
        std::string item;   // relative to root()
        size_t size;
    };
    // The third item lies in a trash within a trash and counts for the inner owner only:
    // "/a/.trash/b" ends at 970, while "/a" loses just its own 40 and ends at 960.
    const Case cases[] = {
        {"/one", "/one/.trash/x", 10},
        {"/two", "/two/.trash/sub/y", 20},
        {"/a/.trash/b", "/a/.trash/b/.trash/z", 30},
        {"/a", "/a/.trash/w", 40},
    };
    for (const Case& c : cases) sizeRow(root() + c.owner, 1000);
    // Even with 0 seconds nothing is handed over until the clock moves, because the quiet time has
    // to be greater than 0; the four removals therefore share one batch.
    start(0);
    for (const Case& c : cases) space->ReportRemove(file(root() + c.item, c.size));
    step(1s);
    for (const Case& c : cases) EXPECT_EQ(usedSize(root() + c.owner), static_cast<int64_t>(1000 - c.size)) << c.owner;
}

TEST_F(AQSpaceTest, FolderTreesCountTheirFilesAndLinksCountNothing) {
    const std::string dept = root() + "/dept";
    sizeRow(dept, 100);
    vtest::TempDir outside;
    const std::string big = file((outside / "big").string(), 5000);
    start(0);

    const std::string tree = dept + "/.trash/tree";
    file(tree + "/a", 10);
    file(tree + "/sub/b", 20);
    file(tree + "/sub/deeper/empty", 0);
    fs::create_symlink(big, tree + "/sub/link");
    fs::create_directory_symlink(outside.path(), tree + "/dirlink");
    space->ReportRemove(tree + "/");
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(big));
    step(1s);
    // 100 - (10 + 20 + 0) = 70. Following either link would have counted the 5000 bytes of big and
    // brought the size down to 0.
    EXPECT_EQ(usedSize(dept), 70);

    // An empty folder, a zero-byte file and a link gather nothing.
    fs::create_directories(dept + "/.trash/empty");
    space->ReportRemove(dept + "/.trash/empty");
    space->ReportRemove(file(dept + "/.trash/zero", 0));
    fs::create_symlink(big, dept + "/.trash/link");
    space->ReportRemove(dept + "/.trash/link");
    EXPECT_FALSE(fs::exists(dept + "/.trash/empty"));
    EXPECT_FALSE(fs::exists(dept + "/.trash/zero"));
    EXPECT_FALSE(fs::is_symlink(dept + "/.trash/link"));
    EXPECT_TRUE(fs::exists(big));
    // Set by hand so that any bytes gathered from the three removals above would show as a change
    // from 555.
    sql("update folder_size_info set used_size = 555 where full_path = ?", {dept});
    step(1s);
    step(1s);
    EXPECT_EQ(usedSize(dept), 555);

    // A path that is no longer there removes nothing.
    space->ReportRemove(dept + "/.trash/gone");
    step(1s);
    EXPECT_EQ(usedSize(dept), 555);
}

TEST_F(AQSpaceTest, PathsOutsideATrashOrTheStorageAreLeftAlone) {
    vtest::TempDir outside;
    const std::string victim = file((outside / "keep" / "f").string(), 7);
    const std::string dept = root() + "/dept";
    const std::string important = file(root() + "/important/f", 9);
    fs::create_directories(dept + "/.trash");
    fs::create_directory_symlink(outside / "keep", dept + "/.trash/outlink");
    // This link stays within the storage root, so only the check for links below the trash folder
    // refuses a path through it.
    fs::create_directory_symlink(root() + "/important", dept + "/.trash/inlink");
    fs::create_directories(root() + "/dept2");
    fs::create_directory_symlink(outside / "keep", root() + "/dept2/.trash");
    // Shares the storage root's spelling as a prefix but lies beside it, so comparing plain text
    // would wrongly take it in.
    const std::string sibling = file(vtest::serverEnv().storageRoot + "x/dept/.trash/f", 3);
    const std::string notTrash = file(dept + "/.trashbin/f", 4);
    const std::string plain = file(dept + "/f", 5);

    start(0);
    // The path is cleaned before it is judged, so the ".trash" element is gone once the ".." steps
    // are resolved.
    const std::string climbing = dept + "/.trash/../../../../../../../../../" + victim.substr(1);
    for (const std::string& path : {climbing, sibling, notTrash, plain, dept + "/.trash/outlink/f",
                                    dept + "/.trash/inlink/f", root() + "/dept2/.trash/f", root(),
                                    vtest::serverEnv().storageRoot, std::string("relative/.trash/f")}) {
        SCOPED_TRACE(path);
        space->ReportRemove(path);
    }
    for (const std::string& kept : {victim, important, sibling, notTrash, plain}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(dept + "/.trash/outlink"));
    EXPECT_TRUE(fs::is_symlink(root() + "/dept2/.trash"));

    // A link in a trash is removed as a link: what it leads to stays.
    space->ReportRemove(dept + "/.trash/outlink");
    // Only the folders leading to an item are checked for links, not the item itself, so a path
    // that ends in the link is accepted where one going through it was refused.
    space->ReportRemove(root() + "/dept2/.trash");
    EXPECT_FALSE(fs::is_symlink(dept + "/.trash/outlink"));
    EXPECT_FALSE(fs::is_symlink(root() + "/dept2/.trash"));
    EXPECT_TRUE(fs::exists(victim));
    // Lies outside root(), where TearDown doesn't reach.
    fs::remove_all(vtest::serverEnv().storageRoot + "x");
}

TEST_F(AQSpaceTest, AFailedUpdateDropsTheRestOfItsBatchAndTheNextIsWritten) {
    const std::string a = root() + "/a", b = root() + "/b";
    // Taking anything off the smallest number fails in the database.
    sizeRow(a, std::numeric_limits<int64_t>::min());
    sizeRow(b, 1000);
    start(0);
    // Both sizes go into one batch, a map ordered by path, so the failing update of a comes before
    // that of b.
    space->ReportRemove(file(a + "/.trash/x", 10));
    space->ReportRemove(file(b + "/.trash/y", 20));
    testing::internal::CaptureStdout();
    step(1s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR:"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't update table 'folder_size_info' to effect acquisition size. "), std::string::npos)
        << out;
    // The 20 bytes of b are dropped for good, not retried: the next batch takes off only its own
    // 30, giving 970 and not 950.
    EXPECT_EQ(usedSize(b), 1000);

    space->ReportRemove(file(b + "/.trash/z", 30));
    step(1s);
    EXPECT_EQ(usedSize(b), 970);
}

TEST_F(AQSpaceTest, TheStoredSizeNeverDropsBelowZero) {
    const std::string dept = root() + "/dept";
    sizeRow(dept, 50);
    start(0);
    space->ReportRemove(file(dept + "/.trash/x", 80));
    step(1s);
    // 50 - 80 would be -30; the update stops at 0.
    EXPECT_EQ(usedSize(dept), 0);
}

// An item of a trash replaced by a link after the removal was judged (to
// another department's folder, to one of its files, or leading nowhere): the
// link is removed as a link and counts nothing; what it leads to stays.
TEST_F(AQSpaceTest, AnItemReplacedByALinkLosesTheLinkOnly) {
    const std::string dept = root() + "/dept";
    const std::string secret = root() + "/other/SECRET_hr";
    sizeRow(dept, 100);
    start(0);
    const struct {
        const char* what;
        std::string target;
    } cases[] = {
        {"a folder", secret},
        {"a file", secret + "/pay.txt"},
        {"nothing", root() + "/missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        file(secret + "/pay.txt", 40);
        file(secret + "/sub/planted.txt", 50);
        const std::string item = dept + "/.trash/box";
        file(item + "/own.txt", 30);
        // The real folder is moved aside, so its 30 bytes are not part of the removal either.
        fs::rename(item, dept + "/.trash/box-moved-away");
        fs::create_symlink(c.target, item);
        space->ReportRemove(item);
        // symlink_status looks at the link itself; a plain exists() would also be false for a link
        // left behind that leads nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
        EXPECT_EQ(fs::file_size(secret + "/pay.txt"), 40u);
        EXPECT_EQ(fs::file_size(secret + "/sub/planted.txt"), 50u);
        // Cleared for the next round, whose rename would fail on a folder that isn't empty.
        fs::remove_all(dept + "/.trash/box-moved-away");
    }
    step(1s);
    EXPECT_EQ(usedSize(dept), 100);
}

}  // namespace
}  // namespace vorn::aqspace
