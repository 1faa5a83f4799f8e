/*
 * Each case fills lock_file, runs the job and compares the rows left and the captured log text.
 * Vanished files are paths under the case's folder that were never created. The two failure cases
 * break the query or the delete and check that the job stops there with its rows intact.
 */
#include "vornserver/nightly/cleansingOrphanLocks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/outputTap.h"
#include "vornserver/core/common.h"
#include "vornserver/state/lookups_testing.h"
#include "vornserver/state/state_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vtest::sqlExec;

class OrphanLockTest : public vtest::StateTest {
protected:
    // The insert names no id and leaves it to the table; the cases rely on ids rising in the order
    // of the calls.
    static void lockRow(const std::string& path, const std::string& user = "u1") {
        sqlExec("insert into lock_file(user_id, file, since) values(?, ?, now())", {user, path});
    }
    std::vector<std::string> ids() { return rows("select id from lock_file order by id"); }
};

// An empty table is no early exit: both counts are still logged.
TEST_F(OrphanLockTest, NoRowsReportsZeroTwice) {
    vtest::OutputTap tap;
    cleansingOrphanLocks();
    const std::string out = tap.text();
    EXPECT_NE(out.find("Start cleansing the orphan lock files..."), std::string::npos);
    EXPECT_NE(out.find("0 lock files will be checked"), std::string::npos);
    EXPECT_NE(out.find("Finished cleansing 0 orphan lock files"), std::string::npos);
}

// One row per path a night, the path's last: a second row of a vanished file
// goes the night after.
TEST_F(OrphanLockTest, TwoRowsOfOneVanishedFileTakeTwoNights) {
    const std::string gone = (dir / "gone.txt").string();
    lockRow(gone, "u1");
    lockRow(gone, "u2");
    const std::vector<std::string> both = ids();
    vtest::OutputTap tap;
    cleansingOrphanLocks();
    // The row of u2 has the higher id, so it replaced the row of u1 in the job's map and was the
    // one deleted.
    EXPECT_EQ(ids(), (std::vector<std::string>{both[0]}));
    // The text is taken before the second run, so the counts checked below belong to the first
    // night.
    const std::string out = tap.text();
    EXPECT_NE(out.find("1 lock files will be checked"), std::string::npos);
    EXPECT_NE(out.find("The orphan lock file '" + gone + "' has been found. It will be removed from the database"),
              std::string::npos);
    EXPECT_NE(out.find("Finished cleansing 1 orphan lock files"), std::string::npos);
    cleansingOrphanLocks();
    EXPECT_TRUE(ids().empty());
}

// Only a file known to be gone loses its lock: an existing file keeps it, and
// so does one that cannot be examined (a link loop on its path).
TEST_F(OrphanLockTest, ExistingAndUnexaminableFilesKeepTheirLocks) {
    const std::string there = file("there.txt");
    // The link names itself, so resolving anything beneath it fails with ELOOP, which is neither
    // of the two errors that prove a file gone.
    fs::create_symlink("loop", dir / "loop");
    const std::string behindLoop = (dir / "loop" / "file.txt").string();
    // Here lstat fails with ENOTDIR, which counts as gone just as ENOENT does.
    const std::string underFile = there + "/below.txt";  // a file where a folder should be: gone
    lockRow(there);
    lockRow(behindLoop);
    lockRow(underFile);
    vtest::OutputTap tap;
    cleansingOrphanLocks();
    EXPECT_EQ(rows("select file from lock_file order by id"), (std::vector<std::string>{there, behindLoop}));
    const std::string out = tap.text();
    EXPECT_NE(out.find("3 lock files will be checked"), std::string::npos);
    EXPECT_NE(out.find("Can't examine the locked file '" + behindLoop + "', so its lock is kept"), std::string::npos);
    EXPECT_NE(out.find("Finished cleansing 1 orphan lock files"), std::string::npos);
}

TEST_F(OrphanLockTest, FailingQueryLogsTheErrorAndEnds) {
    lockRow((dir / "gone.txt").string());
    // With the table away the job's select fails; the name is put back before ids() reads the
    // table again.
    sqlExec("rename table lock_file to lock_file_away");
    vtest::OutputTap tap;
    cleansingOrphanLocks();
    sqlExec("rename table lock_file_away to lock_file");
    const std::string out = tap.text();
    EXPECT_NE(out.find("Error occurred while cleansing the orphan locks in batch processing. "), std::string::npos);
    // The missing count line shows that the job returned before examining a path.
    EXPECT_EQ(out.find("lock files will be checked"), std::string::npos);
    EXPECT_EQ(ids().size(), 1u);
}

TEST_F(OrphanLockTest, FailingDeleteLogsTheErrorAndEndsWithoutItsClosingLine) {
    const std::string gone = (dir / "gone.txt").string();
    lockRow(gone);
    vtest::OutputTap tap;
    {
        // The select still works, so the job reaches its first delete, logs that error and returns
        // before the closing line.
        vtest::FailingStatement failing("lock_file", "delete");
        cleansingOrphanLocks();
    }
    const std::string out = tap.text();
    EXPECT_NE(out.find("Error occurred while delete the record of the orphan lock file '" + gone + "'. "),
              std::string::npos);
    EXPECT_EQ(out.find("Finished cleansing"), std::string::npos);
    EXPECT_EQ(ids().size(), 1u);
}

}  // namespace
}  // namespace vorn
