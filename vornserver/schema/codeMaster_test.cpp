/*
 * Runs createCodeMaster against a real, empty database per test and checks the numbers that the
 * stored procedure hands out. The cases cover separate counting per name, a second run over an
 * existing setup, parallel callers, and a call inside an open transaction. callNewCode turns a
 * database error into an exception, so a failed call can't pass for a number.
 */
#include "vornserver/schema/codeMaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/database/mysqlx.h"
#include "vornserver/schema/freshdb_testing.h"

namespace {

using vesk::xsql::DB;

// One call of the procedure, as the code sequences make it.
int64_t callNewCode(const DB& db, const std::string& name) {
    int64_t value = 0;
    vesk::Error err = db.QueryRow("call newCode(?)", name).Scan(value);
    if (err) throw std::runtime_error(err.text());
    return value;
}

// Describes a table as one string, "name type nullable key;" for each column in table order, so a
// single comparison covers the layout. A column without a key leaves a space before the semicolon.
std::string columnsOf(const DB& db, const std::string& table) {
    auto [rows, err] = db.Query(
        "select column_name, column_type, is_nullable, column_key from information_schema.columns where "
        "table_schema = database() and table_name = ? order by ordinal_position",
        table);
    std::string out;
    while (rows.Next()) {
        out += rows.StringAt(0) + " " + rows.StringAt(1) + " " + rows.StringAt(2) + " " + rows.StringAt(3) + ";";
    }
    return out;
}

TEST(CodeMaster, CreatesTableAndProcedureThatCountPerName) {
    vtest::FreshDatabase fresh;
    vorn::createCodeMaster(fresh.db);

    EXPECT_EQ(columnsOf(fresh.db, "code_master"), "name varchar(80) NO PRI;value bigint(20) NO ;");
    EXPECT_TRUE(vesk::mysqlx::ExistsRoutine(fresh.db, "newCode"));

    EXPECT_EQ(callNewCode(fresh.db, "takeout_id"), 1);
    EXPECT_EQ(callNewCode(fresh.db, "takeout_id"), 2);
    // A second name starts at 1 and leaves the first count alone, which goes on from 2 to 3 below.
    EXPECT_EQ(callNewCode(fresh.db, "bulletinboard_id"), 1);
    EXPECT_EQ(callNewCode(fresh.db, "takeout_id"), 3);

    // The result column is named `value`.
    auto [rec, err] = fresh.db.QueryCol("call newCode(?)", "bulletinboard_id");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(rec.Int64("value"), 2);
}

TEST(CodeMaster, SecondRunLeavesTableRowsAndProcedureAlone) {
    vtest::FreshDatabase fresh;
    vorn::createCodeMaster(fresh.db);
    EXPECT_EQ(callNewCode(fresh.db, "general_folder_info_id"), 1);

    // A procedure of that name that is already there is not replaced.
    ASSERT_FALSE(fresh.db.Exec("drop procedure newCode").err);
    // The constant 42 tells the two procedures apart: had the second run put the real one back,
    // the call below would answer 2.
    ASSERT_FALSE(fresh.db.Exec("create procedure newCode(in req_name varchar(35)) begin select 42 as value; end").err);
    testing::internal::CaptureStdout();
    vorn::createCodeMaster(fresh.db);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(callNewCode(fresh.db, "general_folder_info_id"), 42);
    // Neither the second run nor the constant procedure writes to the table, so the row keeps the
    // 1 of the first call.
    EXPECT_EQ(fresh.db.QueryCol("select value from code_master where name = 'general_folder_info_id'").value.Int64At(0),
              1);
}

TEST(CodeMaster, ConcurrentCallersNeverShareANumber) {
    vtest::FreshDatabase fresh;
    vorn::createCodeMaster(fresh.db);

    constexpr int threads = 8;
    constexpr int callsEach = 25;
    const std::vector<std::string> names = {"takeout_id", "bulletinboard_file_id"};
    std::mutex sync;
    std::map<std::string, std::vector<int64_t>> got;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < callsEach; ++i) {
                // Adding t lets neighbouring threads start on different names. Even threads make
                // 13 calls for the first name and odd ones 12, so each name gets 4 * 13 + 4 * 12 =
                // 100.
                const std::string& name = names[static_cast<size_t>(i + t) % names.size()];
                int64_t v = callNewCode(fresh.db, name);
                // Guards only the map. Taken before the call, the lock would run the calls one
                // after another and the test would show nothing about concurrency.
                std::lock_guard lock(sync);
                got[name].push_back(v);
            }
        });
    }
    for (std::thread& w : workers) w.join();

    for (auto& [name, values] : got) {
        std::sort(values.begin(), values.end());
        // Sorted, the numbers must be exactly 1, 2, 3 and so on; a number given twice or left out
        // breaks the match.
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<int64_t>(i + 1)) << name;
    }
    EXPECT_EQ(got["takeout_id"].size() + got["bulletinboard_file_id"].size(), size_t{threads * callsEach});
}

TEST(CodeMaster, CallInsideATransactionKeepsTheCallersTransactionOpen) {
    vtest::FreshDatabase fresh;
    vorn::createCodeMaster(fresh.db);
    ASSERT_FALSE(fresh.db.Exec("create table probe (n int) engine=InnoDB").err);
    {
        auto [tx, err] = fresh.db.Begin();
        ASSERT_FALSE(err) << err.text();
        auto end = tx.EndOnExit();
        ASSERT_FALSE(tx.Exec("insert into probe values (1)").err);
        // Passing tx instead of fresh.db runs the procedure within the open transaction. If it
        // committed, the probe row would survive the rollback.
        EXPECT_EQ(callNewCode(tx, "takeout_id"), 1);
        ASSERT_FALSE(tx.Rollback());
    }
    // The insert before the call went back with the rollback, and so did the number.
    EXPECT_EQ(fresh.db.QueryCol("select count(*) from probe").value.Int64At(0), 0);
    EXPECT_EQ(callNewCode(fresh.db, "takeout_id"), 1);
}

}  // namespace
