/*
 * Runs the builder against a real test database and reads the rows back to see what was stored.
 * The fixture rebuilds the table t before each test, so ids and row counts start from nothing.
 */
#include "vesk/database/prepare.h"

#include <gtest/gtest.h>

#include "testing/testpool.h"

namespace {

using namespace vesk::xsql;
using vesk::prepare::Prepare;

class PrepareTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = DB(vtest::openTestPool());
        ASSERT_FALSE(db.Exec("drop table if exists t").err);
        ASSERT_FALSE(db.Exec("create table t (id int auto_increment primary key, a int, b datetime, `order` "
                             "varchar(40))")
                         .err);
    }
    DB db;
};

TEST_F(PrepareTest, InsertBindsValuesAndWritesLiterals) {
    Prepare p = vesk::prepare::New(db);
    p.Set("a", 5);
    p.SetLiteral("b", "now()");
    p.Set("order", "x'); drop table t; --");  // a reserved word as column name, a hostile value
    auto [res, err] = p.Insert("t");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.LastInsertId, 1);
    EXPECT_EQ(p.Pending(), 0u);

    // The comparison is done by the server, so recent is 1 only if now() ran as SQL and gave a
    // fresh time.
    auto [row, err2] = db.QueryCol("select a, b, `order`, b >= now() - interval 1 minute as recent from t");
    ASSERT_FALSE(err2);
    EXPECT_EQ(row.Int("a"), 5);
    EXPECT_TRUE(row.IsValid("b"));
    EXPECT_EQ(row.Int("recent"), 1);
    EXPECT_EQ(row.String("order"), "x'); drop table t; --");
}

TEST_F(PrepareTest, LaterSetReplacesAndTheMapsEmptyEvenOnFailure) {
    Prepare p(db);
    p.SetLiteral("a", "1");
    p.Set("a", 2);
    p.Set("missing_column", 3);
    // The unknown column makes the server refuse the statement, yet nothing may stay pending for
    // the next one.
    EXPECT_TRUE(p.Insert("t").err);
    EXPECT_EQ(p.Pending(), 0u);
    p.Set("a", 2);
    ASSERT_FALSE(p.Insert("t").err);
    EXPECT_EQ(db.QueryCol("select a from t").value.Int("a"), 2);
}

TEST_F(PrepareTest, UpdateBindsItsConditionAndMayHaveNone) {
    for (int i = 1; i <= 3; ++i) ASSERT_FALSE(db.Exec("insert into t (a) values (?)", i).err);
    Prepare p(db);
    p.Set("order", "picked");
    p.SetLiteral("a", "a * 10");
    auto [res, err] = p.Update("t", "id = ? or a = ?", 2, "3");
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.RowsAffected, 2);
    // Row 2 matches by id and row 3 by its value, so those become 20 and 30 while row 1 stays 1.
    EXPECT_EQ(db.QueryCol("select sum(a) as s from t").value.Int("s"), 1 + 20 + 30);

    p.Set("order", "all");
    // An empty condition leaves out WHERE, so the three rows change.
    auto [all, err2] = p.Update("t", "");
    ASSERT_FALSE(err2);
    EXPECT_EQ(all.RowsAffected, 3);
    EXPECT_EQ(db.QueryCol("select count(*) from t where `order` = 'all'").value.IntAt(0), 3);
}

TEST_F(PrepareTest, WorksInsideATransaction) {
    auto [tx, err] = db.Begin();
    ASSERT_FALSE(err);
    auto end = tx.EndOnExit();
    Prepare p(tx);
    p.Set("a", 9);
    ASSERT_FALSE(p.Insert("t").err);
    ASSERT_FALSE(tx.Rollback());
    // A count of 0 shows that the insert ran on the transaction and not beside it.
    EXPECT_EQ(db.QueryCol("select count(*) from t").value.IntAt(0), 0);
}

}  // namespace
