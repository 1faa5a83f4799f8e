/*
 * Runs the existence checks and table creation against the database behind the test pool, and
 * reads the log by capturing standard output. Tables and routines outlast a test run, so tests
 * that need a name to be free drop it first.
 */
#include "vesk/database/mysqlx.h"

#include <gtest/gtest.h>

#include "testing/testpool.h"

namespace {

using namespace vesk::xsql;
using namespace vesk::mysqlx;

// SetUp runs before each test, so every test gets its own `db`.
class MysqlxTest : public ::testing::Test {
protected:
    void SetUp() override { db = DB(vtest::openTestPool()); }
    DB db;
};

TEST_F(MysqlxTest, CreatesAMissingTableOnceAndOnlyOnce) {
    ASSERT_FALSE(db.Exec("drop table if exists created_once").err);
    const std::vector<std::string> defs = {"name varchar(80) not null", "value varchar(80) not null",
                                           "primary key(name)"};
    // Capturing has to start before the call, since only output written from here on is caught.
    testing::internal::CaptureStdout();
    auto [created, err] = CheckExistsTable(db, "created_once", defs);
    const std::string firstLog = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(created);
    EXPECT_NE(firstLog.find("Detected the table 'created_once' missing. It will be created immediately"),
              std::string::npos)
        << firstLog;

    std::string engine, collation;
    ASSERT_FALSE(db.QueryRow("select engine, table_collation from information_schema.tables where table_schema = "
                             "database() and table_name = ?",
                             "created_once")
                     .Scan(engine, collation));
    EXPECT_EQ(engine, "InnoDB");
    // Tests the prefix only, as servers name this character set's collations either "utf8_" or
    // "utf8mb3_".
    EXPECT_EQ(collation.rfind("utf8", 0), 0u) << collation;

    // This row serves as a marker: it would be gone if the second call dropped and recreated the
    // table.
    ASSERT_FALSE(db.Exec("insert into created_once values ('k', 'v')").err);
    testing::internal::CaptureStdout();
    // Other definitions on purpose: an existing table is neither compared with them nor altered.
    auto [again, err2] = CheckExistsTable(db, "created_once", {"other int"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(err2);
    EXPECT_FALSE(again);
    EXPECT_EQ(db.QueryCol("select count(*) from created_once").value.IntAt(0), 1);
}

// The text sent is "create table broken_table (n int,,m int) engine=NoSuchEngine": only commas at
// the very end are stripped, so the first definition's own comma stays doubled.
TEST_F(MysqlxTest, AFailedCreationIsLoggedAndReturned) {
    testing::internal::CaptureStdout();
    auto [created, err] = CheckExistsTableEx(db, "broken_table", " engine=NoSuchEngine", {"n int,", "m int"});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(created);
    ASSERT_TRUE(err);
    EXPECT_NE(log.find("Can't create the table 'broken_table'. " + err.text()), std::string::npos) << log;
}

TEST_F(MysqlxTest, FindsRoutinesOfTheCurrentDatabaseOnly) {
    ASSERT_FALSE(db.Exec("drop procedure if exists probe").err);
    EXPECT_FALSE(ExistsRoutine(db, "probe"));
    ASSERT_FALSE(db.Exec("create procedure probe() begin select 1; end").err);
    EXPECT_TRUE(ExistsRoutine(db, "probe"));
    // The quote and the comment sign arrive as part of the bound name, which matches no routine.
    EXPECT_FALSE(ExistsRoutine(db, "Probe'; --"));
}

// The same check accepts a transaction in place of a pool's DB. MySQL commits implicitly on both
// DROP TABLE and CREATE TABLE, so the table stays however the transaction ends, and the next run
// has to drop it first.
TEST_F(MysqlxTest, WorksOnATransaction) {
    auto [tx, err] = db.Begin();
    ASSERT_FALSE(err);
    auto end = tx.EndOnExit();
    ASSERT_FALSE(tx.Exec("drop table if exists in_tx").err);
    auto [created, err2] = CheckExistsTable(tx, "in_tx", {"n int"});
    EXPECT_FALSE(err2);
    EXPECT_TRUE(created);
}

}  // namespace
