#include "vornserver/state/folderSize.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "testing/fakebin.h"
#include "vornserver/state/lookups_testing.h"

namespace vorn {
namespace {

using vtest::sqlExec;

struct Row {
    int64_t count = 0;
    int64_t usedSize = 0;
    std::string fullPath;
};

// The query has aggregates only, so it gives one record even when no row matches; a count of 0
// then tells that the row is missing.
Row rowOf(uint32_t id) {
    Row r;
    auto [rec, err] = common.db.QueryCol(
        "select count(*), max(used_size), max(full_path) from folder_size_info where id = ?", int64_t{id});
    EXPECT_FALSE(err) << err.text();
    r.count = rec.Int64At(0);
    r.usedSize = rec.Int64At(1);
    r.fullPath = rec.StringAt(2);
    return r;
}

class FolderSizeTest : public ::testing::Test {
protected:
    void SetUp() override { vtest::freshAdminTables(); }
    vtest::FakeBin bin;
    // The blank in the name makes du's line split into three fields and shows whether the path
    // reaches du as one argument.
    const std::string folder = vtest::serverEnv().storageRoot + "/Sales dept";
    const uint32_t hash = 0xFFFFFFF0u;  // above the signed 32-bit range
};

TEST_F(FolderSizeTest, FirstMeasurementOfEachOutput) {
    const std::string noSize = "Can't scrutinize the size of the folder '" + folder + "'";
    const struct {
        const char* name;
        std::string output;
        int status;
        int64_t size;
        std::string error;  // "" none; "*" du's own failure
        // The used_size expected in the row afterwards: the measured bytes, such as 12 units *
        // 1024 = 12288, or the 1 written when the row is made, which stays if the run fails. The
        // largest 64-bit number parses as a number but is refused because its bytes would
        // overflow.
        int64_t stored;
    } cases[] = {
        {"total", "12\t" + folder + "\n", 0, 12288, "", 12288},
        {"blank lines before", "\n \n7\t" + folder + "\n", 0, 7168, "", 7168},
        {"du fails after a total", "12\t" + folder + "\n", 1, 0, "*", 1},
        {"not a number", "abc\t" + folder + "\n", 0, 0, noSize, 1},
        {"too large", "9223372036854775807\t" + folder + "\n", 0, 0, noSize, 1},
        {"no two fields", "12\n\n", 0, 0, noSize, 1},
        {"no output", "", 0, 0, noSize, 1},
    };
    for (const auto& c : cases) {
        // Without this the row of the case before would remain, and a failed run would show that
        // size instead of 1.
        sqlExec("delete from folder_size_info");
        bin.program("du", c.output, c.status);
        testing::internal::CaptureStdout();
        auto [size, err] = calcFolderSize(hash, folder);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(size, c.size) << c.name;
        if (c.error.empty()) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
            EXPECT_NE(log.find("Requested folder size info. for '" + folder + "', and the return size is " +
                               std::to_string(c.size)),
                      std::string::npos)
                << c.name << ": " << log;
        } else {
            EXPECT_TRUE(err) << c.name;
            // The text of du's own failure is not compared, only that there is an error. This case
            // also shows that a total printed before a failing exit is not used.
            if (c.error != "*") {
                EXPECT_EQ(err.text(), c.error) << c.name;
            }
            EXPECT_NE(log.find("Requested folder size info. for '" + folder +
                               "' but the error occurred while process it."),
                      std::string::npos)
                << c.name << ": " << log;
        }
        const Row row = rowOf(hash);
        EXPECT_EQ(row.count, 1) << c.name;
        EXPECT_EQ(row.usedSize, c.stored) << c.name;
        EXPECT_EQ(row.fullPath, folder) << c.name;
    }
    // No descriptor was passed, so du must have been given the path itself, whole despite its
    // blank.
    const auto calls = bin.calls("du");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{folder, "--max-depth=0"}));
}

TEST_F(FolderSizeTest, FailedRunKeepsTheSizeAndStampsTheRow) {
    // An old size and an old date, so the check after the failed run can tell the two apart: 555
    // must stay while the date moves on.
    sqlExec("insert into folder_size_info(id, full_path, used_size, scrutinized_at) values(?, ?, 555, '2020-01-01')",
            {int64_t{hash}, folder});
    bin.program("du", "du: cannot read directory\n", 1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(calcFolderSize(hash, folder).err);
    testing::internal::GetCapturedStdout();
    auto [rec, err] = common.db.QueryCol(
        "select used_size, scrutinized_at > '2020-01-01' from folder_size_info where id = ?", int64_t{hash});
    ASSERT_FALSE(err);
    EXPECT_EQ(rec.Int64At(0), 555);
    EXPECT_EQ(rec.Int64At(1), 1);

    // A later run that succeeds replaces the old size: 3 * 1024 = 3072.
    bin.program("du", "3\t" + folder + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(calcFolderSize(hash, folder).value, 3072);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rowOf(hash).usedSize, 3072);
}

TEST_F(FolderSizeTest, TwoFirstMeasurementsOfOneFolderAtOnce) {
    bin.program("du", "5\t" + folder + "\n");
    // Both threads wait here until the other has arrived, which makes it likely that they prepare
    // the missing row at the same moment.
    std::latch start(2);
    vesk::Result<int64_t> results[2];
    std::string failures[2];
    auto measure = [&](int i) {
        start.arrive_and_wait();
        // An exception that leaves a thread's function ends the whole program, so a database
        // failure is kept as text and checked after the join. Each thread writes only to its own
        // index, so the arrays need no lock.
        try {
            results[i] = calcFolderSize(hash, folder);
        } catch (const vesk::Failure& f) {
            failures[i] = f.error().text();
        }
    };
    testing::internal::CaptureStdout();
    std::thread a(measure, 0), b(measure, 1);
    a.join();
    b.join();
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(results[i].value, 5120);
        EXPECT_FALSE(results[i].err);
    }
    // Whichever thread came second must have stamped the existing row instead of failing on its
    // key or adding another.
    EXPECT_EQ(rowOf(hash).count, 1);
    EXPECT_EQ(rowOf(hash).usedSize, 5120);
}

}  // namespace
}  // namespace vorn
