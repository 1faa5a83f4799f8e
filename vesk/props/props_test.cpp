/*
 * Checks the settings store against a real MySQL database. Each test starts without the table, so
 * it chooses whether New creates one or finds one with other columns. Results are compared from
 * several sides: the store's getters show memory, rows read directly through `db` show the table,
 * and captured standard error shows the failure report. A Reload before a getter makes it answer
 * from the table instead of from what was just set.
 */
#include "vesk/props/props.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/testpool.h"

namespace {

using vesk::props::Props;
using namespace vesk::xsql;

class PropsTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = vtest::openTestPool();
        db = DB(pool);
        // Removes what an earlier test left behind; otherwise New would take over its rows and
        // column sizes.
        ASSERT_FALSE(db.Exec("drop table if exists global_props").err);
    }

    // The table's rows as name=value lines, in name order.
    std::string tableRows() {
        auto [rows, err] = db.Query("select name, value from global_props order by name");
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in a
        // void function. An empty table gives an empty text.
        EXPECT_FALSE(err);
        std::string out;
        while (rows.Next()) out += rows.String("name") + "=" + rows.String("value") + "\n";
        return out;
    }

    std::shared_ptr<Pool> pool;
    DB db;
};

TEST_F(PropsTest, NewCreatesTheTableAndLoadsIt) {
    auto props = vesk::props::New(db);
    std::string type;
    // Reads the type back from the database, since the width and character set New chooses decide
    // what later flushes accept.
    ASSERT_FALSE(db.QueryRow("select column_type from information_schema.columns where table_schema = database() "
                             "and table_name = 'global_props' and column_name = 'value'")
                     .Scan(type));
    EXPECT_EQ(type, "varchar(80)");
    // Inserted behind the store's back: its memory does not see the rows until the Reload below.
    ASSERT_FALSE(db.Exec("insert into global_props values ('a', '1'), ('empty', '')").err);
    EXPECT_FALSE(props->Exists("a"));
    props->Reload();
    EXPECT_TRUE(props->Exists("a"));
    // A name stored with an empty text counts as present, so the default is not used.
    EXPECT_EQ(props->StringEx("empty", "default"), "");
    EXPECT_EQ(props->StringEx("absent", "default"), "default");
    EXPECT_FALSE(props->Modified());
}

TEST_F(PropsTest, TypedGettersFollowTheParsingRules) {
    auto props = vesk::props::New(db);
    struct BoolCase {
        const char* text;
        bool want;  // with the default false; a text that does not read gives false, and true with default true
        bool reads;
    } bools[] = {{"TRUE", true, true}, {"True", true, true}, {"1", true, true}, {"t", true, true},
                 {"F", false, true},   {"0", false, true},   {"false", false, true}, {"tRUE", false, false},
                 {"yes", false, false}, {"", false, false}};
    for (const BoolCase& c : bools) {
        // Nothing is flushed in this test: the getters answer from memory, so setting a value is
        // enough.
        props->SetString("b", c.text);
        EXPECT_EQ(props->BoolEx("b", false), c.want) << c.text;
        // Asking with both defaults tells a stored false from a text that does not read: "F" gives
        // false both times, "yes" follows the default.
        EXPECT_EQ(props->BoolEx("b", true), c.reads ? c.want : true) << c.text;
    }
    EXPECT_TRUE(props->BoolEx("absent", true));

    struct IntCase {
        const char* text;
        int64_t want;  // default 99
    } ints[] = {{"+5", 5}, {"-1", -1}, {"42", 42}, {"9223372036854775807", INT64_MAX}, {" 5", 99}, {"5.0", 99},
                {"9223372036854775808", 99}, {"", 99}, {"0x1", 99}};
    // 9223372036854775807 is the largest 64-bit value and still reads; one more overflows and
    // gives the default 99, as do a leading blank, a fraction and a hex prefix.
    for (const IntCase& c : ints) {
        props->SetString("i", c.text);
        EXPECT_EQ(props->IntEx("i", 99), c.want) << c.text;
        EXPECT_EQ(props->Int64Ex("i", 99), c.want) << c.text;
    }
    EXPECT_EQ(props->IntEx("absent", -7), -7);

    // The setters store plain decimal text, down to the smallest 64-bit value.
    props->SetBool("flag", true).SetInt("n", -12).SetInt64("big", INT64_MIN);
    EXPECT_EQ(props->StringEx("flag", ""), "true");
    EXPECT_EQ(props->StringEx("n", ""), "-12");
    EXPECT_EQ(props->StringEx("big", ""), "-9223372036854775808");
}

TEST_F(PropsTest, SettingTheStoredValueChangesNothingAndFlushRunsNoStatement) {
    ASSERT_FALSE(db.Exec("create table global_props (name varchar(80) not null, value varchar(80) not null, "
                         "primary key(name)) engine=InnoDB default charset=utf8")
                     .err);
    // The row is there before New, so the store loads `on` and setting the same text is no change.
    ASSERT_FALSE(db.Exec("insert into global_props values ('protect_switch', 'on')").err);
    auto props = vesk::props::New(db);
    props->SetString("protect_switch", "on");
    EXPECT_FALSE(props->Modified());
    pool->Close();  // any statement would now fail
    // modified_ is false, so Flush returns before it begins a transaction and never notices the
    // closed pool.
    EXPECT_NO_THROW(props->Flush());
}

TEST_F(PropsTest, ReloadDropsUnflushedChanges) {
    auto props = vesk::props::New(db);
    props->SetString("x", "1");
    EXPECT_TRUE(props->Modified());
    // Reload replaces memory with the table, which is still empty, so "x" is lost and the change
    // mark with it.
    props->Reload();
    EXPECT_FALSE(props->Exists("x"));
    EXPECT_FALSE(props->Modified());
    EXPECT_EQ(tableRows(), "");
}

TEST_F(PropsTest, FlushWritesEveryEntryAgain) {
    auto props = vesk::props::New(db);
    props->SetString("a", "1").SetString("b", "2").Flush();
    EXPECT_EQ(tableRows(), "a=1\nb=2\n");
    EXPECT_FALSE(props->Modified());

    // Changes the row without the store knowing: its memory still says 1, and no Reload follows.
    ASSERT_FALSE(db.Exec("update global_props set value = 'other' where name = 'a'").err);
    props->SetString("c", "3").Flush();  // 'a' is written again from memory, 'c' inserted
    EXPECT_EQ(tableRows(), "a=1\nb=2\nc=3\n");

    props->SetString("b", "changed").Flush();
    EXPECT_EQ(tableRows(), "a=1\nb=changed\nc=3\n");
}

TEST_F(PropsTest, ResetEmptiesTableAndMemory) {
    auto props = vesk::props::New(db);
    props->SetString("a", "1").Flush();
    // Left unflushed on purpose: Reset must drop it along with the stored "a", or the Flush below
    // would write it.
    props->SetString("b", "2");
    props->Reset();
    EXPECT_FALSE(props->Exists("a"));
    EXPECT_FALSE(props->Modified());
    props->Flush();
    EXPECT_EQ(tableRows(), "");
}

TEST_F(PropsTest, AValueTheTableCannotHoldIsRefusedAndLaterFlushesLand) {
    auto props = vesk::props::New(db);  // its own table: varchar(80), 3-byte utf8
    // Puts "old" in the table, so that a refused value has something to fall back to.
    props->SetString("server_name", "old").Flush();
    // Each case breaks one limit of the new table: "S3CRET-" is 7 characters, and with 74 more
    // makes 81, one over the 80 allowed, just like the name of 81. The emoji case is short enough
    // but needs four bytes for one character.
    struct Case {
        const char* what;
        std::string name;
        std::string value;
        const char* keeps;  // the stored value afterwards, nullptr when none
    } cases[] = {
        {"a 4-byte character", "server_name", "box \xf0\x9f\x98\x80", "old"},
        {"too long", "server_name", "S3CRET-" + std::string(74, 'k'), "old"},
        {"too long, never stored", "z_key", "S3CRET-" + std::string(100, 'k'), nullptr},
        {"invalid UTF-8", "z_key", "S3CRET-\xff", nullptr},
        {"a name too long", std::string(81, 'n'), "1", nullptr},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string other = "other_" + std::to_string(++round);
        // Each round pairs the bad setting with a good one under a new name, to show that the
        // refusal does not hold up the rest.
        props->SetString(other, "1").SetString(c.name, c.value);
        testing::internal::CaptureStderr();
        try {
            props->Flush();
            ADD_FAILURE() << c.what << ": no failure raised";
        } catch (const vesk::Failure& f) {
            EXPECT_EQ(f.error().text(), "Can't store the setting '" + c.name +
                                            "' in global_props: the value does not fit its column")
                << c.what;
        }
        const std::string report = testing::internal::GetCapturedStderr();
        // The report may name the setting but must not contain its value; the marker at the start
        // of the values makes a leak easy to find.
        EXPECT_EQ(report.find("S3CRET"), std::string::npos) << report;
        // A refused setting shows its stored text again, or is absent if it was never stored.
        EXPECT_EQ(props->StringEx(c.name, "(none)"), c.keeps ? c.keeps : "(none)") << c.what;
        EXPECT_FALSE(props->Modified()) << c.what;
        // The other setting of that flush landed, and so does the next flush.
        props->SetString("later", other).Flush();
        // From here the getters answer from the table, which proves that the rows were written and
        // not just kept in memory.
        props->Reload();
        EXPECT_EQ(props->StringEx(other, ""), "1") << c.what;
        EXPECT_EQ(props->StringEx("later", ""), other) << c.what;
        EXPECT_EQ(props->StringEx(c.name, "(none)"), c.keeps ? c.keeps : "(none)") << c.what;
    }

    // What fits: 80 characters of three bytes each.
    std::string wide;
    // 240 bytes but 80 characters, so this passes only if the limit is counted in characters.
    for (int i = 0; i < 80; ++i) wide += "\xea\xb0\x80";
    props->SetString("server_name", wide).Flush();
    props->Reload();
    EXPECT_EQ(props->StringEx("server_name", ""), wide);
}

TEST_F(PropsTest, AWideTableTakesWhatFitsIt) {
    // Made before New, which then keeps it and takes its limits from it: 256 characters for a
    // value, and a character set with room for four-byte characters.
    ASSERT_FALSE(db.Exec("create table global_props (name varchar(128) not null, value varchar(256) not null, "
                         "primary key(name)) engine=InnoDB default charset=utf8mb4")
                     .err);
    auto props = vesk::props::New(db);
    const std::string emoji = "box \xf0\x9f\x98\x80";
    // The same emoji that the narrow table refuses is accepted here, and 256 characters fill the
    // column exactly.
    props->SetString("server_name", emoji).SetString("long", std::string(256, 'x')).Flush();
    props->Reload();
    EXPECT_EQ(props->StringEx("server_name", ""), emoji);
    EXPECT_EQ(props->StringEx("long", ""), std::string(256, 'x'));
    // One character over the limit: the flush raises, and memory returns to the 256 characters
    // stored before.
    props->SetString("long", std::string(257, 'x'));
    testing::internal::CaptureStderr();
    EXPECT_THROW(props->Flush(), vesk::Failure);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(props->StringEx("long", ""), std::string(256, 'x'));
}

TEST_F(PropsTest, AFlushIsOneTransaction) {
    auto props = vesk::props::New(db);
    props->SetString("a", "1").Flush();
    // The table refuses one entry by itself: nothing of that flush is written.
    ASSERT_FALSE(db.Exec("create trigger refuse_zz before insert on global_props for each row "
                         "begin if new.name = 'zz' then signal sqlstate '45000' set message_text = 'refused'; "
                         "end if; end")
                     .err);
    // All three fit their columns, so it is the database that refuses. Entries are written in name
    // order, so "a" and "b" have already been sent when "zz" fails, and the rollback has to undo
    // them.
    props->SetString("a", "2").SetString("b", "1").SetString("zz", "1");
    testing::internal::CaptureStderr();
    EXPECT_THROW(props->Flush(), vesk::Failure);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("refused"), std::string::npos) << report;
    // The failed write leaves the change mark set and the new values in memory, so the plain Flush
    // below succeeds without any setter being called again.
    EXPECT_TRUE(props->Modified());
    EXPECT_EQ(tableRows(), "a=1\n");
    ASSERT_FALSE(db.Exec("drop trigger refuse_zz").err);
    props->Flush();
    EXPECT_EQ(tableRows(), "a=2\nb=1\nzz=1\n");
}

TEST_F(PropsTest, AStoreWithoutDatabaseRaises) {
    Props none;
    testing::internal::CaptureStderr();
    try {
        none.Reload();
        ADD_FAILURE() << "no failure raised";
    } catch (const vesk::Failure& f) {
        EXPECT_EQ(f.error().text(), "Can't be called Reload() before calling Load()");
    }
    testing::internal::GetCapturedStderr();
    // New rejects a DB without a connection before it builds a store. That path prints no report,
    // so no capture is needed here.
    EXPECT_THROW(vesk::props::New(DB()), vesk::Failure);
}

TEST_F(PropsTest, ChangeSetsAndFlushesAsOneStep) {
    auto props = vesk::props::New(db);
    // A second store on the same table, with its own memory and lock, so its reloads meet the
    // writes of the first only in the database.
    auto other = vesk::props::New(db);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run; both stores
        // are shared by reference.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                props->Change([&](Props::Changes& c) { c.SetInt("counter_" + std::to_string(t), i).SetBool("on", true); });
                other->Reload();
            }
        });
    }
    for (auto& w : writers) w.join();
    other->Reload();
    // Each thread writes 0 to 9 to its own counter, so 9 must be the last value stored. The
    // default -1 would show a counter that never arrived.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(other->IntEx("counter_" + std::to_string(t), -1), 9) << t;
    EXPECT_TRUE(other->BoolEx("on", false));
    EXPECT_FALSE(props->Modified());
}

TEST_F(PropsTest, WorksInsideATransaction) {
    // Creating a table commits implicitly in MySQL; done inside the transaction, it would end it
    // and leave the Rollback below nothing to undo.
    auto props0 = vesk::props::New(db);  // the table exists before the transaction
    auto [tx, err] = db.Begin();
    ASSERT_FALSE(err);
    // Ends the transaction if a failed ASSERT leaves the test early.
    auto end = tx.EndOnExit();
    auto props = vesk::props::New(tx);
    props->SetString("k", "v").Flush();
    // Flush on a caller's transaction writes without committing, so the rollback takes "k" away
    // again.
    ASSERT_FALSE(tx.Rollback());
    EXPECT_EQ(tableRows(), "");
}

}  // namespace
