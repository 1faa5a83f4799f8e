#include "vesk/props/props.h"

#include <gtest/gtest.h>

#include <thread>

#include "vesk/database/testpool.h"

namespace {

using vesk::props::Props;
using namespace vesk::xsql;

class PropsTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = vtest::openTestPool();
        db = DB(pool);
        ASSERT_FALSE(db.Exec("drop table if exists global_props").err);
    }

    // The table's rows as name=value lines, in name order.
    std::string tableRows() {
        auto [rows, err] = db.Query("select name, value from global_props order by name");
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
    ASSERT_FALSE(db.QueryRow("select column_type from information_schema.columns where table_schema = database() "
                             "and table_name = 'global_props' and column_name = 'value'")
                     .Scan(type));
    EXPECT_EQ(type, "varchar(80)");
    ASSERT_FALSE(db.Exec("insert into global_props values ('a', '1'), ('empty', '')").err);
    EXPECT_FALSE(props->Exists("a"));
    props->Reload();
    EXPECT_TRUE(props->Exists("a"));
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
        props->SetString("b", c.text);
        EXPECT_EQ(props->BoolEx("b", false), c.want) << c.text;
        EXPECT_EQ(props->BoolEx("b", true), c.reads ? c.want : true) << c.text;
    }
    EXPECT_TRUE(props->BoolEx("absent", true));

    struct IntCase {
        const char* text;
        int64_t want;  // default 99
    } ints[] = {{"+5", 5}, {"-1", -1}, {"42", 42}, {"9223372036854775807", INT64_MAX}, {" 5", 99}, {"5.0", 99},
                {"9223372036854775808", 99}, {"", 99}, {"0x1", 99}};
    for (const IntCase& c : ints) {
        props->SetString("i", c.text);
        EXPECT_EQ(props->IntEx("i", 99), c.want) << c.text;
        EXPECT_EQ(props->Int64Ex("i", 99), c.want) << c.text;
    }
    EXPECT_EQ(props->IntEx("absent", -7), -7);

    props->SetBool("flag", true).SetInt("n", -12).SetInt64("big", INT64_MIN);
    EXPECT_EQ(props->StringEx("flag", ""), "true");
    EXPECT_EQ(props->StringEx("n", ""), "-12");
    EXPECT_EQ(props->StringEx("big", ""), "-9223372036854775808");
}

TEST_F(PropsTest, SettingTheStoredValueChangesNothingAndFlushRunsNoStatement) {
    ASSERT_FALSE(db.Exec("create table global_props (name varchar(80) not null, value varchar(80) not null, "
                         "primary key(name)) engine=InnoDB default charset=utf8")
                     .err);
    ASSERT_FALSE(db.Exec("insert into global_props values ('protect_switch', 'on')").err);
    auto props = vesk::props::New(db);
    props->SetString("protect_switch", "on");
    EXPECT_FALSE(props->Modified());
    pool->Close();  // any statement would now fail
    EXPECT_NO_THROW(props->Flush());
}

TEST_F(PropsTest, ReloadDropsUnflushedChanges) {
    auto props = vesk::props::New(db);
    props->SetString("x", "1");
    EXPECT_TRUE(props->Modified());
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

    ASSERT_FALSE(db.Exec("update global_props set value = 'other' where name = 'a'").err);
    props->SetString("c", "3").Flush();  // 'a' is written again from memory, 'c' inserted
    EXPECT_EQ(tableRows(), "a=1\nb=2\nc=3\n");

    props->SetString("b", "changed").Flush();
    EXPECT_EQ(tableRows(), "a=1\nb=changed\nc=3\n");
}

TEST_F(PropsTest, ResetEmptiesTableAndMemory) {
    auto props = vesk::props::New(db);
    props->SetString("a", "1").Flush();
    props->SetString("b", "2");
    props->Reset();
    EXPECT_FALSE(props->Exists("a"));
    EXPECT_FALSE(props->Modified());
    props->Flush();
    EXPECT_EQ(tableRows(), "");
}

TEST_F(PropsTest, AFailedFlushIsReportedWithoutTheValueAndRaised) {
    auto props = vesk::props::New(db);
    const std::string secret = "S3CRET-" + std::string(100, 'k');  // too long for varchar(80)
    props->SetString("a", "1").SetString("z_key", secret);
    testing::internal::CaptureStderr();
    EXPECT_THROW(props->Flush(), vesk::Failure);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.find("S3CRET"), std::string::npos) << report;
    const size_t first = report.find("Data too long");
    ASSERT_NE(first, std::string::npos) << report;
    EXPECT_NE(report.find("Data too long", first + 1), std::string::npos) << report;
    EXPECT_TRUE(props->Modified());
    EXPECT_EQ(tableRows(), "a=1\n");  // the entries before the failure stay written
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
    EXPECT_THROW(vesk::props::New(DB()), vesk::Failure);
}

TEST_F(PropsTest, ChangeSetsAndFlushesAsOneStep) {
    auto props = vesk::props::New(db);
    auto other = vesk::props::New(db);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                props->Change([&](Props::Changes& c) { c.SetInt("counter_" + std::to_string(t), i).SetBool("on", true); });
                other->Reload();
            }
        });
    }
    for (auto& w : writers) w.join();
    other->Reload();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(other->IntEx("counter_" + std::to_string(t), -1), 9) << t;
    EXPECT_TRUE(other->BoolEx("on", false));
    EXPECT_FALSE(props->Modified());
}

TEST_F(PropsTest, WorksInsideATransaction) {
    auto props0 = vesk::props::New(db);  // the table exists before the transaction
    auto [tx, err] = db.Begin();
    ASSERT_FALSE(err);
    auto end = tx.EndOnExit();
    auto props = vesk::props::New(tx);
    props->SetString("k", "v").Flush();
    ASSERT_FALSE(tx.Rollback());
    EXPECT_EQ(tableRows(), "");
}

}  // namespace
