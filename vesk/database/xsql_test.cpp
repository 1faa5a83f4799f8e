/*
 * Runs the database handle against a live MySQL server and checks what its callers rely on: typed
 * reads, argument binding, transactions, the replacement of lost connections and the pool's
 * limits. The DBTest fixture opens a pool for each test and wraps it in a DB; the tests then
 * create their tables through it and read them back. Several reads are done twice, with and
 * without arguments, to hold prepared statements and the text protocol to the same results.
 * Connections are killed either from outside the pool or by the statement running on them.
 */
#include "vesk/database/xsql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/testpool.h"
#include "vesk/database/zone_testing.h"

namespace {

using namespace vesk::xsql;
using vesk::Error;
using std::chrono::seconds;

// Uses the zone in force at the moment of the call, so an expected time must be built under the
// same ScopedZone as the read it is compared with.
TimePoint localAt(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return FromCivil(Civil{y, mo, d, h, mi, s}, false);
}

// Gives each test its own pool and DB. Tables live on in the database after a test, which is why
// the tests drop a table before they create it.
class DBTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = vtest::openTestPool();
        db = DB(pool);
    }
    void TearDown() override { db.Close(); }

    // Runs a statement that must succeed.
    void exec(const std::string& sql) {
        auto [res, err] = db.Exec(sql);
        // A failed ASSERT returns from this helper only: the failure is recorded, but the calling
        // test carries on with its next line.
        ASSERT_FALSE(err) << sql << ": " << err.text();
    }

    std::shared_ptr<Pool> pool;
    DB db;
};

// The same typed reads through the text protocol (no arguments) and through a
// prepared statement (one argument).
TEST_F(DBTest, TypeTableReadsAlikeThroughBothProtocols) {
    // In this POSIX form the sign counts westward, so "-9" means nine hours ahead of UTC, matching
    // the +09:00 expected below.
    vtest::ScopedZone zone("<+09>-9");
    exec("drop table if exists types");
    exec("create table types (id int primary key, ti tinyint, si smallint, mi mediumint, i int, bi bigint, "
         "ub bigint unsigned, b bool, c char(4), vc varchar(20), tx text, d date, dt datetime, dec0 decimal(20,0), "
         "dec2 decimal(10,2), dbl double, ts timestamp null, bl blob, tm time, yr year, fl float)");
    exec("insert into types values (1, -8, 300, 70000, -5, 9007199254740993, 18446744073709551615, true, 'ab', "
         "'가나다', 'long text', '2021-03-04', '2021-03-04 05:06:07', 12345678901234, 12.50, 0.1, "
         "'2021-03-04 05:06:07', 'bytes', '12:34:56', 2021, 1.23456789)");
    exec("insert into types (id) values (2)");

    const char* select = "select * from types where id = 1";
    const char* selectArg = "select * from types where id = ?";
    auto [text, err1] = db.QueryCol(select);
    ASSERT_FALSE(err1) << err1.text();
    auto [prep, err2] = db.QueryCol(selectArg, 1);
    ASSERT_FALSE(err2) << err2.text();

    for (const Records* r : {&text, &prep}) {
        SCOPED_TRACE(r == &text ? "text protocol" : "prepared statement");
        EXPECT_EQ(r->Int("ti"), -8);
        EXPECT_EQ(r->Int("si"), 300);
        EXPECT_EQ(r->Int("mi"), 70000);
        EXPECT_EQ(r->Int("i"), -5);
        // This is 2^53 + 1, which a double can't hold: a detour through floating point would give
        // 9007199254740992.
        EXPECT_EQ(r->Int64("bi"), 9007199254740993);
        EXPECT_EQ(r->String("ub"), "-1");  // the bits of 2^64-1 in a signed slot
        EXPECT_EQ(r->Int("b"), 1);
        EXPECT_EQ(r->String("c"), "ab");
        EXPECT_EQ(r->String("vc"), "가나다");
        EXPECT_EQ(r->String("tx"), "long text");
        // A DATE has no time of day and reads as midnight in the local zone.
        EXPECT_EQ(r->Time("d"), localAt(2021, 3, 4));
        EXPECT_EQ(r->String("dt"), "2021-03-04 05:06:07 +09:00");
        EXPECT_EQ(r->Time("dt"), localAt(2021, 3, 4, 5, 6, 7));
        EXPECT_EQ(r->Int64("dec0"), 12345678901234);
        // Counting from 0, `dec0` is column 13. A decimal without fraction digits must still
        // arrive in a numeric slot, not as text.
        EXPECT_EQ(r->ColumnAt(13)->kind(), colTypeNumeric);
        EXPECT_EQ(r->Float("dec2"), 12.5);
        // The column holds 12.50, but the text is made from the number, so the trailing zero is
        // gone.
        EXPECT_EQ(r->String("dec2"), "12.5");
        EXPECT_EQ(r->Float("dbl"), 0.1);
        EXPECT_EQ(r->String("ts"), "2021-03-04 05:06:07 +09:00");
        EXPECT_EQ(r->String("bl"), "bytes");
        EXPECT_EQ(r->String("tm"), "12:34:56");
        EXPECT_EQ(r->String("yr"), "2021");
        EXPECT_EQ(r->Columns(), 21u);
    }
    for (size_t i = 0; i < text.Columns(); ++i) {
        // Value equality compares the kind held as well as the content, so the number 7 from one
        // protocol and the text "7" from the other would differ. This also covers `fl`, which has
        // no check of its own above.
        EXPECT_EQ(text.GetValueAt(i), prep.GetValueAt(i)) << "column " << i;
    }

    auto [nulls, err3] = db.QueryCol(selectArg, 2);
    ASSERT_FALSE(err3);
    // Starts at 1 because column 0 is the id, the one column the second row has a value for. The
    // typed reads of a NULL give "", 0 and the zero time instead of failing.
    for (size_t i = 1; i < nulls.Columns(); ++i) {
        EXPECT_FALSE(nulls.IsValidAt(i)) << i;
        EXPECT_EQ(nulls.StringAt(i), "") << i;
        EXPECT_EQ(nulls.IntAt(i), 0) << i;
        EXPECT_EQ(nulls.TimeAt(i), ZeroTime) << i;
    }
}

TEST_F(DBTest, AnUnlistedColumnBeforeOthersNeverShiftsTheirNames) {
    exec("drop table if exists scores");
    exec("create table scores (name varchar(10), points int, ratio double, at datetime)");
    exec("insert into scores values ('kim', 3, 0.5, '2020-01-02 03:04:05'), ('kim', 4, 0.25, '2020-01-02 03:04:05')");
    for (bool prepared : {false, true}) {
        // The two runs differ only in how the name gets in, as a bound argument or as a literal,
        // so the same expectations hold for both.
        const std::string sql = std::string("select sum(points) as total, avg(ratio) as mean, max(at) as last, name "
                                            "from scores where name = ") +
                                (prepared ? "?" : "'kim'") + " group by name";
        auto [r, err] = prepared ? db.QueryCol(sql, "kim") : db.QueryCol(sql);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(r.Int("total"), 7);
        // (0.5 + 0.25) / 2 is 0.375, which binary floating point holds exactly, so an exact
        // comparison is fine.
        EXPECT_EQ(r.Float("mean"), 0.375);
        EXPECT_EQ(r.Time("last"), localAt(2020, 1, 2, 3, 4, 5));
        EXPECT_EQ(r.String("name"), "kim");
        // `name` is the fourth column selected, so position 3 and the lookup by name must lead to
        // the same value.
        EXPECT_EQ(r.StringAt(3), "kim");
    }
}

TEST_F(DBTest, ZeroDatesAndOldTimesRoundTrip) {
    vtest::ScopedZone zone("<+09>-9");
    exec("drop table if exists times");
    exec("create table times (id int primary key, at datetime null)");
    exec("insert into times values (1, '0000-00-00 00:00:00')");
    const TimePoint old = localAt(1950, 6, 7, 8, 9, 10);
    // January 2 is deliberate: at +09:00 this is 0001-01-01 18:04:05 UTC, still after the zero
    // time, while local midnight of January 1 would fall before it.
    const TimePoint ancient = localAt(1, 1, 2, 3, 4, 5);
    ASSERT_FALSE(db.Exec("insert into times values (?, ?), (?, ?), (?, ?)", 2, old, 3, ancient, 4, ZeroTime).err);
    // A default NullTime is not valid, so it is bound as NULL and row 5 holds no time.
    ASSERT_FALSE(db.Exec("insert into times values (?, ?)", 5, NullTime{}).err);

    for (bool prepared : {false, true}) {
        // Every id is above 0, so the argument picks the prepared path without changing which five
        // rows come back.
        auto [r, err] = prepared ? db.Query("select id, at from times where id > ? order by id", 0)
                                 : db.Query("select id, at from times order by id");
        ASSERT_FALSE(err) << err.text();
        ASSERT_TRUE(r.Next());
        EXPECT_EQ(r.Time("at"), ZeroTime);
        // A zero date is a value, not a NULL: it reads as the zero time like row 5's NULL would,
        // and only IsValid tells them apart.
        EXPECT_TRUE(r.IsValid("at"));
        ASSERT_TRUE(r.Next());
        EXPECT_EQ(r.Time("at"), old);
        EXPECT_EQ(r.String("at"), "1950-06-07 08:09:10 +09:00");
        // A time read as an integer is its seconds since 1970, hence negative for 1950.
        EXPECT_LT(r.Int64("at"), 0);
        ASSERT_TRUE(r.Next());
        EXPECT_EQ(r.Time("at"), ancient);
        ASSERT_TRUE(r.Next());
        EXPECT_EQ(r.Time("at"), ZeroTime);
        ASSERT_TRUE(r.Next());
        EXPECT_FALSE(r.IsValid("at"));
        EXPECT_FALSE(r.Next());
    }
    std::string stored;
    // The server turns the stored value into text itself. A zone mistake made alike in writing and
    // reading would cancel out in the checks above but show here.
    ASSERT_FALSE(db.QueryRow("select cast(at as char) from times where id = ?", 2).Scan(stored));
    EXPECT_EQ(stored, "1950-06-07 08:09:10");
}

TEST_F(DBTest, DatetimesAreLocalWallClockValues) {
    exec("drop table if exists wall");
    exec("create table wall (at datetime)");
    exec("insert into wall values ('2021-03-04 05:06:07')");
    {
        vtest::ScopedZone zone("<+09>-9");
        auto [r, err] = db.QueryCol("select at from wall");
        ASSERT_FALSE(err);
        EXPECT_EQ(r.String("at"), "2021-03-04 05:06:07 +09:00");
        // 05:06:07 at +09:00 is 20:06:07 UTC on the day before, which is this many seconds after
        // 1970.
        EXPECT_EQ(r.Int64("at"), 1614801967);
    }
    {
        vtest::ScopedZone zone("<-05>5");
        auto [r, err] = db.QueryCol("select at from wall");
        ASSERT_FALSE(err);
        EXPECT_EQ(r.String("at"), "2021-03-04 05:06:07 -05:00");
        // The stored wall clock stays the same while the zone moves from +09:00 to -05:00, so the
        // instant it names comes 14 hours later.
        EXPECT_EQ(r.Int64("at"), 1614801967 + 14 * 3600);
    }
}

TEST_F(DBTest, ArgumentsAreBoundNeverSpliced) {
    exec("drop table if exists notes");
    exec("create table notes (id int auto_increment primary key, body text, n bigint, f double)");
    // Pasted into the SQL text, the first quote would end the literal and the rest would be parsed
    // as statements; the backslash and the four-byte character test escaping and encoding as well.
    const std::string tricky = "it's \"quoted\"; drop table notes; -- \\ 📁";
    auto [res, err] = db.Exec("insert into notes (body, n, f) values (?, ?, ?)", tricky, uint64_t{7}, 1.5);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(res.RowsAffected, 1);
    EXPECT_EQ(res.LastInsertId, 1);
    // A null pointer and an empty optional are two ways to pass NULL; the scans of row 2 below
    // depend on both.
    ASSERT_FALSE(db.Exec("insert into notes (body, n) values (?, ?)", nullptr, std::optional<int>()).err);

    std::string body;
    int64_t n = 0;
    double f = 0;
    ASSERT_FALSE(db.QueryRow("select body, n, f from notes where id = ?", 1).Scan(body, n, f));
    EXPECT_EQ(body, tricky);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(f, 1.5);

    std::optional<std::string> nullBody;
    // Starts with a value so that the check below proves Scan cleared it.
    std::optional<int> nullN = 3;
    ASSERT_FALSE(db.QueryRow("select body, n from notes where id = ?", 2).Scan(nullBody, nullN));
    EXPECT_FALSE(nullBody);
    EXPECT_FALSE(nullN);
    EXPECT_TRUE(db.QueryRow("select body from notes where id = ?", 2).Scan(body));  // NULL into a string

    auto [upd, err2] = db.Exec("update notes set n = n + 1");
    ASSERT_FALSE(err2);
    // Only row 1 changes, from 7 to 8.
    EXPECT_EQ(upd.RowsAffected, 1);  // the NULL stays NULL
}

TEST_F(DBTest, NumbersAndLongTextsReadAlikeThroughBothProtocols) {
    exec("drop table if exists nums");
    exec("create table nums (id int, d double, f float, big longtext)");
    const std::string longText(100000, 'x');
    // One third needs 17 significant digits to read back as the same double, and the exponents of
    // 300 and -300 lie near the ends of the range, so a text form that rounds or clips would show.
    const double values[] = {1.0 / 3, 1e300, -2.5e-300, 123456789.125, 0};
    const double floats[] = {1.0 / 3, 3.4e38, -1.5e-30, 1234.5678, 0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(db.Exec("insert into nums values (?, ?, ?, ?)", i, values[i], floats[i], longText + "!").err);
    }
    // The two results are stepped through side by side, so both need the same order.
    auto [text, err1] = db.Query("select * from nums order by id");
    auto [prep, err2] = db.Query("select * from nums where id >= ? order by id", 0);
    ASSERT_FALSE(err1);
    ASSERT_FALSE(err2);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(text.Next());
        ASSERT_TRUE(prep.Next());
        EXPECT_EQ(text.Float("d"), values[i]);
        // `f` is compared only between the protocols: its column keeps single precision, so 1.0 /
        // 3 does not come back as the double that was sent.
        for (size_t c = 0; c < 4; ++c) EXPECT_EQ(text.GetValueAt(c), prep.GetValueAt(c)) << i << "/" << c;
        // The final "!" is character 100001, so a value cut short anywhere would be noticed.
        EXPECT_EQ(prep.String("big"), longText + "!");
    }
}

TEST_F(DBTest, QueryRowReportsNoRowsCountMismatchAndFailures) {
    int count = -1;
    // The condition is false for every row, so the query itself succeeds and only the row is
    // missing; that must be reported as NoRows and not as a failed statement.
    const Error none = db.QueryRow("select 1 from dual where 1 = 0").Scan(count);
    EXPECT_EQ(none.text(), ErrNoRows);
    EXPECT_TRUE(none.Is(vesk::ErrKind::NoRows));
    // Two columns and one variable: the count is checked before any column is read.
    EXPECT_TRUE(db.QueryRow("select 1, 2").Scan(count));
    Error err = db.QueryRow("select * from no_such_table").Scan(count);
    EXPECT_NE(err.text().find("no_such_table"), std::string::npos) << err.text();
    ASSERT_FALSE(db.QueryRow("select 41 + ?", 1).Scan(count));
    EXPECT_EQ(count, 42);
    // `unsigned short` goes through the integral template, and so does `long long` on platforms
    // where int64_t is `long`.
    long long wide = 0;
    unsigned short small = 0;
    ASSERT_FALSE(db.QueryRow("select 5, 6").Scan(wide, small));
    EXPECT_EQ(wide, 5);
    EXPECT_EQ(small, 6);
    // 70000 is above 65535, the largest unsigned short, so Scan must fail instead of storing the
    // wrapped 4464.
    EXPECT_TRUE(db.QueryRow("select 70000").Scan(small));
}

TEST_F(DBTest, QueryColKeepsTheFirstRowOnly) {
    exec("drop table if exists few");
    exec("create table few (n int, s varchar(5), t datetime)");
    exec("insert into few values (1, 'a', now()), (2, 'b', now())");
    auto [count, err] = db.QueryCol("select count(*) from few");
    ASSERT_FALSE(err);
    EXPECT_EQ(count.IntAt(0), 2);
    EXPECT_EQ(count.ColumnAt(0)->getInt(), 2);
    // The one row was already taken by QueryCol, so there is nothing further to step to.
    EXPECT_FALSE(count.Next());

    // No n is above 10. QueryCol treats that as success, and the reads below get the same blanks
    // as for NULL columns.
    auto [none, err2] = db.QueryCol("select n, s, t from few where n > ?", 10);
    ASSERT_FALSE(err2);
    EXPECT_EQ(none.Int("n"), 0);
    EXPECT_EQ(none.String("s"), "");
    EXPECT_EQ(none.Time("t"), ZeroTime);
    EXPECT_FALSE(none.IsValid("n"));
}

TEST_F(DBTest, FailedQueriesGiveEmptyRecordsAndTheError) {
    for (bool col : {false, true}) {
        auto [r, err] = col ? db.QueryCol("select broken from nowhere") : db.Query("select broken from nowhere");
        EXPECT_TRUE(err);
        EXPECT_FALSE(r.Next());
        // After a failure the Records are empty but usable: looking up a name they don't have
        // gives 0 instead of crashing.
        EXPECT_EQ(r.Columns(), 0u);
        EXPECT_EQ(r.Int("broken"), 0);
    }
    // Two placeholders and one argument: the count mismatch must come back as an error.
    auto [r, err] = db.Query("select ?, ?", 1);
    EXPECT_TRUE(err);
    DB none;
    EXPECT_EQ(none.Query("select 1").err.text(), ErrUnknownInterface);
    // A null handle is refused when the DB is built, unlike the default DB above, which fails only
    // once a statement is run.
    EXPECT_THROW(DB(std::shared_ptr<Pool>()), vesk::Failure);
}

TEST_F(DBTest, TransactionsCommitOrRollBack) {
    exec("drop table if exists ledger");
    // The engine is named because rollback needs a transactional one; with MyISAM the inserts
    // would stay.
    exec("create table ledger (n int) engine=InnoDB");

    EXPECT_EQ(db.Commit().text(), ErrNotTransaction);
    EXPECT_EQ(db.Rollback().text(), ErrNotTransaction);
    EXPECT_EQ(db.End().text(), ErrNotTransaction);
    EXPECT_EQ(db.Type(), dbTypeGeneral);

    {  // End without Commit rolls back
        auto [tx, err] = db.Begin();
        ASSERT_FALSE(err);
        EXPECT_EQ(tx.Type(), dbTypeTransaction);
        // A DB stands for either the pool or a transaction, so this one holds no pool handle.
        EXPECT_EQ(tx.PoolHandle(), nullptr);
        ASSERT_FALSE(tx.Exec("insert into ledger values (?)", 1).err);
        auto [inside, err2] = tx.QueryCol("select count(*) from ledger");
        // The transaction sees its own uncommitted row; the count taken through the pool after End
        // must be 0 again.
        EXPECT_EQ(inside.IntAt(0), 1);
        EXPECT_FALSE(tx.End());
        EXPECT_TRUE(tx.Ended());
    }
    EXPECT_EQ(db.QueryCol("select count(*) from ledger").value.IntAt(0), 0);

    {  // Commit keeps; End after it does nothing; Begin on a transaction is that transaction
        auto [tx, err] = db.Begin();
        ASSERT_FALSE(err);
        // This guard outlives the Commit below, so leaving the block also checks that it doesn't
        // undo committed work.
        auto end = tx.EndOnExit();
        auto [same, err2] = tx.Begin();
        ASSERT_FALSE(err2);
        EXPECT_EQ(same.TxHandle(), tx.TxHandle());
        // `same` shares the transaction with `tx`, so committing through the one ends the other
        // too.
        ASSERT_FALSE(same.Exec("insert into ledger values (2)").err);
        EXPECT_FALSE(same.Commit());
        EXPECT_TRUE(tx.Ended());
        EXPECT_FALSE(tx.End());
        EXPECT_EQ(tx.Exec("insert into ledger values (3)").err.text(), ErrTxDone);
        EXPECT_EQ(tx.Commit().text(), ErrTxDone);
        EXPECT_FALSE(tx.Close());
    }
    // Only the row with 2 was committed: the first block rolled back 1, and the insert of 3 was
    // refused.
    EXPECT_EQ(db.QueryCol("select count(*) from ledger").value.IntAt(0), 1);

    {  // the guard rolls back on an early way out
        auto [tx, err] = db.Begin();
        ASSERT_FALSE(err);
        auto end = tx.EndOnExit();
        // The block ends here without Commit, so row 4 is undone by the guard alone.
        ASSERT_FALSE(tx.Exec("insert into ledger values (4)").err);
    }
    EXPECT_EQ(db.QueryCol("select count(*) from ledger").value.IntAt(0), 1);

    {  // a transaction dropped while open rolls back too
        auto [tx, err] = db.Begin();
        ASSERT_FALSE(err);
        // No guard this time: the rollback has to come from letting go of the last handle on the
        // transaction.
        ASSERT_FALSE(tx.Exec("insert into ledger values (5)").err);
    }
    EXPECT_EQ(db.QueryCol("select count(*) from ledger").value.IntAt(0), 1);
}

TEST_F(DBTest, StoredProcedureResultsAreDrained) {
    exec("drop procedure if exists twoResults");
    // The procedure sends two results, and callers read only the first. MySQL refuses a new
    // statement on a connection that still has results waiting, so a leftover would break the next
    // round.
    exec("create procedure twoResults(in base int) begin select base + 1 as next; select 'extra' as more; end");
    pool->SetMaxIdleConns(1);  // every statement below reuses the one connection
    for (int round = 0; round < 3; ++round) {
        auto [r, err] = db.QueryCol("call twoResults(?)", round);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(r.Int("next"), round + 1);
        // The same call without arguments takes the text protocol, which has to drain the second
        // result on its own path.
        auto [t, err2] = db.QueryCol("call twoResults(10)");
        ASSERT_FALSE(err2) << err2.text();
        EXPECT_EQ(t.Int("next"), 11);
        EXPECT_FALSE(db.Exec("call twoResults(?)", 1).err);
        int one = 0;
        ASSERT_FALSE(db.QueryRow("select 1").Scan(one));
    }
    // Still the first connection: the statements succeeded because the results were drained, not
    // because a spoiled connection was replaced.
    EXPECT_EQ(pool->ConnectionsMade(), 1u);
}

TEST_F(DBTest, KilledConnectionsAreReplaced) {
    // With a single idle connection kept, the statements here run one after another on the same
    // one, so its id tells whether it was replaced.
    pool->SetMaxIdleConns(1);
    int64_t first = 0;
    ASSERT_FALSE(db.QueryRow("select connection_id()").Scan(first));

    // The connection kills itself: that statement fails, the next one runs on a new connection.
    EXPECT_TRUE(db.Exec("kill connection_id()").err);
    int64_t second = 0;
    ASSERT_FALSE(db.QueryRow("select connection_id()").Scan(second));
    EXPECT_NE(second, first);

    // Killed from outside while idle.
    vtest::plainExec("kill connection " + std::to_string(second));
    int64_t third = 0;
    // The pool still holds the dead connection at this point, yet the caller must see no error.
    ASSERT_FALSE(db.QueryRow("select connection_id()").Scan(third));
    EXPECT_NE(third, second);
}

// Runs `sql` on a pool task while this binary's plain connection holds the
// user lock `gate`: the statement waits for the lock, is killed from outside
// mid-run, then the lock is let go.
template <class Statement>
auto killedMidRun(const std::string& lockName, Statement statement) {
    // The lock belongs to the session that takes it, so it is taken on a connection outside the
    // pool; otherwise the statement under test might not have to wait.
    vtest::MysqlPtr holder = vtest::connectTestDatabase();
    const std::string take = "select get_lock('" + lockName + "', 0)";
    if (mysql_real_query(holder.get(), take.data(), take.size()) != 0) throw std::runtime_error("get_lock");
    mysql_free_result(mysql_store_result(holder.get()));

    // Written by the task and read only after join, so it needs no lock of its own.
    decltype(statement()) result;
    std::thread task([&] { result = statement(); });
    // The waiting statement shows in the process list; kill its connection.
    const std::string find = "select id from information_schema.processlist where state = 'User lock' and info like '%" +
                             lockName + "%'";
    bool killed = false;
    // 5000 tries with 2 ms pauses allow about ten seconds, well within the 30 seconds the callers'
    // get_lock waits before giving up by itself.
    for (int tries = 0; tries < 5000 && !killed; ++tries) {
        vtest::MysqlPtr m = vtest::connectTestDatabase();
        // This query's own text contains the lock name too; the condition on the state keeps it
        // from finding itself.
        if (mysql_real_query(m.get(), find.data(), find.size()) == 0) {
            MYSQL_RES* res = mysql_store_result(m.get());
            if (MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr) {
                // The row points into `res`, so the id must be used before the result is freed.
                vtest::plainExec(std::string("kill connection ") + row[0]);
                killed = true;
            }
            if (res) mysql_free_result(res);
        }
        if (!killed) vesk::Clock::current().sleepFor(std::chrono::milliseconds(2));
    }
    // Released only after the kill, so the first run can't finish normally. A statement that is
    // run again waits here for the lock and then gets it.
    const std::string release = "select release_lock('" + lockName + "')";
    mysql_real_query(holder.get(), release.data(), release.size());
    mysql_free_result(mysql_store_result(holder.get()));
    // Must come before `result` is returned, and a thread still joinable at its destruction would
    // end the program.
    task.join();
    EXPECT_TRUE(killed);
    return result;
}

// A statement that only reads runs once more on a fresh connection when its
// connection is lost mid-run; one that may have written returns the error, so
// a committed insert is never written twice.
TEST_F(DBTest, OnlyReadsRunOnceMoreAfterALostConnection) {
    exec("drop table if exists rows_written");
    exec("create table rows_written (n int)");
    exec("drop procedure if exists insertAndDie");
    // Outside a transaction the insert is committed before the kill, so the caller sees an error
    // although the row was written: the case in which a second run would do harm.
    exec("create procedure insertAndDie(in x int) begin insert into rows_written values (x); kill connection_id(); end");
    const auto count = [&] { return db.QueryCol("select count(*) from rows_written").value.IntAt(0); };

    // A read killed mid-run is run again and succeeds.
    auto read = killedMidRun("gate_read", [&] {
        int64_t got = -1;
        Error err = db.QueryRow("select get_lock('gate_read', 30) + ?", 1).Scan(got);
        return std::make_pair(got, err);
    });
    EXPECT_FALSE(read.second) << read.second.text();
    // get_lock gives 1 once it has the lock, plus the bound 1. The starting -1 would mean that no
    // row was read.
    EXPECT_EQ(read.first, 2);
    // A user lock outlasts the statement that took it, and the second run took it on a pooled
    // connection.
    db.Exec("select release_lock('gate_read')");

    // Writes killed mid-run: the error, and no second run.
    struct Case {
        const char* name;
        std::function<Error()> run;
        // An upper bound, since a statement killed while waiting may have written nothing. One run
        // leaves at most one row; a repeated run could leave two.
        int64_t rowsAtMost;
    };
    const Case cases[] = {
        {"call that inserts and then dies", [&] { return db.Exec("call insertAndDie(?)", 7).err; }, 1},
        {"call without arguments", [&] { return db.Exec("call insertAndDie(8)").err; }, 1},
        {"insert waiting for a lock",
         [&] {
             return killedMidRun("gate_insert", [&] {
                 // The lock is waited for while the row's value is worked out, so the kill strikes
                 // a write in progress.
                 return db.Exec("insert into rows_written values (get_lock('gate_insert', 30) + ?)", 1).err;
             });
         },
         1},
    };
    for (const Case& c : cases) {
        // Emptied before each case, so the count below belongs to that case alone.
        exec("delete from rows_written");
        EXPECT_TRUE(c.run()) << c.name;
        EXPECT_LE(count(), c.rowsAtMost) << c.name;
    }

    // Inside a transaction nothing is retried.
    auto [tx, err2] = db.Begin();
    ASSERT_FALSE(err2);
    auto end = tx.EndOnExit();
    EXPECT_TRUE(tx.Exec("call insertAndDie(?)", 6).err);
    // Even a plain read must fail now: the transaction was lost with its connection, and a new
    // connection would run the statement outside it.
    EXPECT_TRUE(tx.Exec("select 1").err);
}

// Checks how statements are sorted into those that only read and the rest, which decides what may
// be run again. Leading blanks, comments, brackets and letter case must not hide a read, while
// INTO as a whole word turns a select into a write, though `intox` does not. Text whose kind can't
// be told, such as an unclosed comment or nothing at all, counts as not reading.
TEST(ReadsOnly, StatementKinds) {
    struct Case {
        const char* sql;
        bool reads;
    };
    const Case cases[] = {
        {"select 1", true},
        {"  SELECT name FROM t WHERE id = ?", true},
        {"(select 1) union (select 2)", true},
        {"/* note */ select 1", true},
        {"-- note\nshow tables", true},
        {"describe t", true},
        {"explain select 1", true},
        {"select intox from t", true},
        {"select 1 into @x", false},
        {"SELECT * FROM t INTO OUTFILE '/tmp/x'", false},
        {"insert into t values (1)", false},
        {"update t set a = 1", false},
        {"call newCode(?)", false},
        {"delete from t", false},
        {"/* unclosed select 1", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadsOnly(c.sql), c.reads) << c.sql;
}

// Statements with arguments are prepared once per connection and reused; each
// call binds its own values. A killed connection takes its statements with it,
// and the same text runs on the next connection.
TEST_F(DBTest, CachedStatementsBindEachCallsValuesAndDieWithTheirConnection) {
    // Keeps the statements on one connection, so the ones prepared there are found again.
    pool->SetMaxIdleConns(1);
    exec("drop table if exists kv");
    exec("create table kv (k int primary key, v varchar(20))");
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(db.Exec("insert into kv values (?, ?)", i, "v" + std::to_string(i)).err);
    const char* byKey = "select v from kv where k = ?";
    // Repeating the same text with changing keys would show a value left over from an earlier
    // call.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) {
            std::string v;
            ASSERT_FALSE(db.QueryRow(byKey, i).Scan(v));
            EXPECT_EQ(v, "v" + std::to_string(i));
        }
    }
    // Values of another type and NULL through the same text.
    std::string v;
    // The statement was bound with integers so far; text must replace both the value and its type.
    // The server compares '3' with the integer key as a number and finds row 3.
    ASSERT_FALSE(db.QueryRow(byKey, "3").Scan(v));
    EXPECT_EQ(v, "v3");
    // In SQL `k = NULL` is true for no row, so the right answer is NoRows and not a failed
    // statement.
    EXPECT_TRUE(db.QueryRow(byKey, Value()).Scan(v).Is(vesk::ErrKind::NoRows));
    EXPECT_EQ(pool->ConnectionsMade(), 1u);

    int64_t id = 0;
    // Adding a bound 0 leaves the id unchanged but sends the query as a prepared statement.
    ASSERT_FALSE(db.QueryRow("select connection_id() + ?", 0).Scan(id));
    vtest::plainExec("kill connection " + std::to_string(id));
    // `byKey` was prepared on the connection just killed, so it has to be prepared afresh on the
    // new one.
    ASSERT_FALSE(db.QueryRow(byKey, 4).Scan(v));
    EXPECT_EQ(v, "v4");
    EXPECT_EQ(pool->ConnectionsMade(), 2u);

    // A statement killed while it runs on its own connection fails; the text
    // then runs on a new connection.
    exec("drop procedure if exists dieWith");
    exec("create procedure dieWith(in x int) begin kill connection_id(); end");
    EXPECT_TRUE(db.Exec("call dieWith(?)", 1).err);
    // The first call took its connection down; this one needs another connection, which it kills
    // in turn.
    EXPECT_TRUE(db.Exec("call dieWith(?)", 1).err);
    ASSERT_FALSE(db.QueryRow(byKey, 2).Scan(v));
    EXPECT_EQ(v, "v2");

    // A table changed under a kept statement reads its new columns.
    exec("alter table kv add column w int default 9");
    const char* all = "select * from kv where k = ?";
    int64_t w = 0;
    // The row now has three columns, k, v and w; this run prepares the text that is used again
    // after the next change.
    ASSERT_FALSE(db.QueryRow(all, 1).Scan(id, v, w));
    EXPECT_EQ(v, "v1");
    exec("alter table kv drop column v");
    // Reset so that the 9 expected below can only come from the second read.
    w = 0;
    // The same text now gives two columns. Had the old three-column layout been kept, the count
    // check in Scan would fail.
    Error changed = db.QueryRow(all, 1).Scan(id, w);
    ASSERT_FALSE(changed) << changed.text();
    EXPECT_EQ(w, 9);
}

TEST_F(DBTest, ConnectionsRetireAfterTheirLifetime) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2022, 1, 1));
    // Put in place before the first statement, because that is when the pool makes its connection
    // and its age starts to count.
    vesk::ScopedClock scoped(clock);
    ASSERT_FALSE(db.Exec("select 1").err);
    ASSERT_FALSE(db.Exec("select 1").err);
    EXPECT_EQ(pool->ConnectionsMade(), 1u);
    // One second short of four hours the connection is still used; the further second below brings
    // it to exactly four hours, and it is replaced.
    clock->advance(std::chrono::hours(4) - seconds(1));
    ASSERT_FALSE(db.Exec("select 1").err);
    EXPECT_EQ(pool->ConnectionsMade(), 1u);
    clock->advance(seconds(1));
    ASSERT_FALSE(db.Exec("select 1").err);
    EXPECT_EQ(pool->ConnectionsMade(), 2u);
}

// The count of open connections follows idle ones, those of a transaction and
// those the pool lets go.
TEST_F(DBTest, OpenConnectionsAreCounted) {
    pool->SetMaxIdleConns(1);
    // Opening the pool makes no connection; the first statement does.
    EXPECT_EQ(pool->OpenConnections(), 0u);
    ASSERT_FALSE(db.Exec("select 1").err);
    EXPECT_EQ(pool->OpenConnections(), 1u);
    {
        auto [tx, err] = db.Begin();
        ASSERT_FALSE(err) << err.text();
        ASSERT_FALSE(db.Exec("select 1").err);  // the transaction holds the idle one: a second is made
        EXPECT_EQ(pool->OpenConnections(), 2u);
        // The transaction's connection goes back to a pool that already keeps an idle one, which
        // is its limit.
        ASSERT_FALSE(tx.Commit());
    }
    // One idle connection is kept, the other closed.
    EXPECT_EQ(pool->OpenConnections(), 1u);
    db.Close();
    EXPECT_EQ(pool->OpenConnections(), 0u);
}

// With a cap, a statement waits while every place is held by a transaction,
// runs once one ends, and fails after the wait when none does; the count of
// open connections never passes the cap.
TEST_F(DBTest, OpenConnectionsStayWithinTheCap) {
    auto [settings, parseErr] = ParseConnString(vtest::testConnString() + "&maxOpenConns=2");
    ASSERT_FALSE(parseErr) << parseErr.text();
    EXPECT_EQ(settings.maxOpenConns, 2u);
    // Kept short because the refused statement below has to sit out the whole wait.
    settings.maxOpenWait = std::chrono::milliseconds(300);
    auto capped = Pool::Open(settings);
    DB cdb(capped);
    // Two open transactions take both places, so nothing else can run until one of them ends.
    auto [tx1, err1] = cdb.Begin();
    auto [tx2, err2] = cdb.Begin();
    ASSERT_FALSE(err1 || err2);
    EXPECT_EQ(capped->OpenConnections(), 2u);

    auto refused = cdb.Exec("select 1");
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err.text(), ErrTooManyConns);

    capped->SetMaxOpenConns(2);  // the same cap; only wakes waiters
    std::atomic<bool> ran{false};
    std::thread waiter([&] {
        auto [res, err] = cdb.Query("select 1");
        ran = !err;
    });
    // 100 ms is well below the 300 ms limit, so the waiter should still be queued here, with time
    // left to get the place that the Commit frees.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran);
    ASSERT_FALSE(tx1.Commit());
    waiter.join();
    EXPECT_TRUE(ran);
    EXPECT_LE(capped->OpenConnections(), 2u);

    ASSERT_FALSE(tx2.Commit());
    cdb.Close();

    // Many callers share the two places.
    settings.maxOpenWait = std::chrono::seconds(30);
    capped = Pool::Open(settings);
    cdb = DB(capped);
    std::vector<std::thread> many;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        many.emplace_back([&] {
            for (int j = 0; j < 20; ++j) {
                if (cdb.Exec("select sleep(0.001)").err) ++failures;
                // Sampled by every task after each statement, so passing the cap even for a moment
                // has many chances to be noticed.
                if (capped->OpenConnections() > 2) ++failures;
            }
        });
    }
    for (auto& t : many) t.join();
    EXPECT_EQ(failures, 0);
    cdb.Close();
}

TEST_F(DBTest, ClosedPoolRefusesStatements) {
    // Leaves an idle connection behind, so the refusal below shows that Close also stops its
    // reuse.
    ASSERT_FALSE(db.Exec("select 1").err);
    EXPECT_FALSE(db.Close());
    EXPECT_TRUE(db.Exec("select 1").err);
    EXPECT_TRUE(db.Begin().err);
}

TEST_F(DBTest, ManyTasksShareThePool) {
    exec("drop table if exists hits");
    exec("create table hits (n int)");
    std::vector<std::thread> tasks;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        tasks.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (db.Exec("insert into hits values (?)", t).err) ++failures;
                if (db.QueryCol("select count(*) from hits").err) ++failures;
            }
        });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(failures, 0);
    // 8 tasks with 20 inserts each make 160: a lower count means a lost insert, a higher one a
    // repeated insert.
    EXPECT_EQ(db.QueryCol("select count(*) from hits").value.IntAt(0), 160);
}

TEST(Pool, ConnectsOverTheUnixSocket) {
    const vtest::DbSettings& s = vtest::testDatabase();
    // The socket path depends on the machine, so without one the test is skipped, not failed.
    if (s.socket.empty()) GTEST_SKIP() << "no socket path given";
    auto [pool, err] =
        Pool::Open(fmt::sprintf("%s:%s@unix(%s)/%s?parseTime=true&loc=Local", s.user, s.password, s.socket, s.database));
    ASSERT_FALSE(err);
    DB db(pool);
    std::string name;
    // Asking the server for the current database shows that the name at the end of the connection
    // string was applied.
    ASSERT_FALSE(db.QueryRow("select database()").Scan(name));
    EXPECT_EQ(name, s.database);
}

TEST(Pool, AFailedConnectionNamesNoPassword) {
    const vtest::DbSettings& s = vtest::testDatabase();
    auto [pool, err] = Pool::Open(fmt::sprintf("%s:wrong-secret@tcp(%s:%d)/%s", s.user, s.host, s.port, s.database));
    // Open only reads the settings, so a wrong password goes unnoticed here and shows up at the
    // first statement.
    ASSERT_FALSE(err);
    Error e = DB(pool).Exec("select 1").err;
    ASSERT_TRUE(e);
    // Error texts tend to end up in logs, so the password must not appear in them; npos means it
    // was not found.
    EXPECT_EQ(e.text().find("wrong-secret"), std::string::npos) << e.text();
}

}  // namespace
