/*
 * Runs NewCode against a fresh database per test, which is also installed as `common.db` because a
 * draw given a transaction goes there. The tests cover separate counting per name, draws made
 * while a transaction is open or rolled back, parallel draws from several threads, and the errors
 * for an unusable handle, an unset pool and an absent procedure.
 */
#include "vornserver/core/newCode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "vornserver/schema/codeMaster.h"
#include "vornserver/schema/freshdb_testing.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {
namespace {

using vesk::xsql::DB;

// The sequences' table and procedure as the schema check makes them.
class NewCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        createCodeMaster(fresh.db);
        common.db = fresh.db;
    }
    // Resets the global handle while `fresh` still exists, as gtest runs TearDown before it
    // destroys the fixture.
    void TearDown() override { common.db = DB(); }

    vtest::FreshDatabase fresh;
};

TEST_F(NewCodeTest, SequencesStartAtOnePerName) {
    EXPECT_EQ(NewCode(fresh.db, "takeout_id"), 1);
    EXPECT_EQ(NewCode(fresh.db, "takeout_id"), 2);
    EXPECT_EQ(NewCode(fresh.db, "bulletinboard_id"), 1);
    EXPECT_EQ(NewCode(fresh.db, "takeout_id"), 3);
}

// A task holding an open transaction and another task drawing from the same
// sequence neither deadlock nor wait for the database's lock time-out.
TEST_F(NewCodeTest, DrawingInsideAnOpenTransactionBlocksNobody) {
    auto [tx, err] = fresh.db.Begin();
    ASSERT_FALSE(err) << err.text();
    auto end = tx.EndOnExit();
    ASSERT_FALSE(tx.Exec("insert into code_master(name, value) values('other', 7)").err);
    EXPECT_EQ(NewCode(tx, "takeout_id"), 1);

    // This draw runs on its own thread while `tx` is still open, so the bounded wait below can
    // tell a blocked draw from a finished one.
    auto other = std::async(std::launch::async, [&] { return NewCode(fresh.db, "takeout_id"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a task drawing outside the transaction waited for it";
    EXPECT_EQ(other.get(), 2);

    EXPECT_EQ(NewCode(tx, "takeout_id"), 3);
    ASSERT_FALSE(tx.Rollback());
    // Numbers are never handed out twice, also those of a rolled-back transaction.
    EXPECT_EQ(NewCode(fresh.db, "takeout_id"), 4);
    // The count must be 0: the rollback removed the inserted row although the numbers 1 and 3
    // drawn during the transaction stay used. Starting at -1 keeps a scan that wrote nothing from
    // passing as 0.
    int64_t rows = -1;
    ASSERT_FALSE(fresh.db.QueryRow("select count(*) from code_master where name = 'other'").Scan(rows));
    EXPECT_EQ(rows, 0);
}

TEST_F(NewCodeTest, ConcurrentDrawsAreDistinctAndDense) {
    constexpr int kTasks = 8;
    constexpr int kDraws = 20;
    // One vector per thread, sized before the threads start, so each thread appends to its own
    // element without a lock.
    std::vector<std::vector<int64_t>> drawn(kTasks);
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                // Pool handle and transaction alternate within a thread: thread 0 uses the pool
                // for i = 0, 2, 4 and a transaction for i = 1, 3, 5, of which only i = 3 commits.
                if ((t + i) % 2 == 0) {
                    drawn[t].push_back(NewCode(fresh.db, "bulletinboard_file_id"));
                    continue;
                }
                auto [tx, err] = fresh.db.Begin();
                if (err) return;
                auto end = tx.EndOnExit();
                drawn[t].push_back(NewCode(tx, "bulletinboard_file_id"));
                if (i % 3 == 0) (void)tx.Commit();  // the rest roll back
            }
        });
    }
    for (auto& t : tasks) t.join();
    std::set<int64_t> all;
    for (const auto& d : drawn) {
        EXPECT_EQ(d.size(), static_cast<size_t>(kDraws));
        EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
        all.insert(d.begin(), d.end());
    }
    // 160 distinct values with 1 as the smallest and 160 as the largest leave no room for a gap or
    // a repeat.
    ASSERT_EQ(all.size(), static_cast<size_t>(kTasks * kDraws));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kTasks * kDraws);
}

TEST_F(NewCodeTest, FailuresAreRaisedWithoutLogging) {
    testing::internal::CaptureStdout();
    try {
        NewCode(DB(), "takeout_id");
        ADD_FAILURE() << "no failure raised";
    } catch (const vesk::Failure& f) {
        EXPECT_EQ(f.error().text(), "Can't recognize the database object");
    }
    auto [tx, err] = fresh.db.Begin();
    ASSERT_FALSE(err);
    auto end = tx.EndOnExit();
    common.db = DB();  // no shared pool to draw on
    EXPECT_THROW(NewCode(tx, "takeout_id"), vesk::Failure);

    vtest::FreshDatabase bare;  // no procedure
    try {
        NewCode(bare.db, "takeout_id");
        ADD_FAILURE() << "no failure raised";
    } catch (const vesk::Failure& f) {
        EXPECT_NE(f.error().text().find("newCode"), std::string::npos) << f.error().text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace vorn
