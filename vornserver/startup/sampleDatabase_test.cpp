// The sample database of scripts/run: conf/admin.sql, loaded by
// `scripts/mariadb sample` into a fresh database, gives a server that the
// README's sample user logs in to; loading it again changes nothing.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "testing/adminTables.h"
#include "testing/database.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireLogin.h"
#include "vesk/database/pool.h"
#include "vesk/database/xsql.h"
#include "vesk/process/process.h"

namespace {

// A database of its own beside this binary's, dropped at the end.
class FreshDatabase {
public:
    FreshDatabase() : name_(vtest::testDatabase().database + "_sample") {
        vtest::plainExec("drop database if exists `" + name_ + "`");
        vtest::plainExec("create database `" + name_ + "` character set utf8mb4 collate utf8mb4_general_ci");
        const vtest::DbSettings& s = vtest::testDatabase();
        auto [pool, err] = vesk::xsql::Pool::Open(fmt::format("{}:{}@tcp({}:{})/{}?parseTime=true&loc=Local", s.user,
                                                              s.password, s.host, s.port, name_));
        if (err) throw std::runtime_error(err.text());
        db_ = vesk::xsql::DB(pool);
    }
    ~FreshDatabase() { vtest::plainExec("drop database if exists `" + name_ + "`"); }

    const std::string& name() const { return name_; }
    const vesk::xsql::DB& db() const { return db_; }

    // Each table with its checksum, which any change of a row changes.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        auto [tables, err] = db_.Query(
            "select table_name from information_schema.tables where table_schema = database() order by table_name");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> names;
        while (tables.Next()) names.push_back(tables.StringAt(0));
        for (const std::string& t : names) {
            auto [sum, sumErr] = db_.Query("checksum table `" + t + "` extended");
            EXPECT_FALSE(sumErr) << sumErr.text();
            out[t] = sum.Next() ? sum.StringAt(1) : "";
        }
        return out;
    }

private:
    std::string name_;
    vesk::xsql::DB db_;
};

// `scripts/mariadb sample <database>` on the test instance.
vesk::process::Output loadSample(const std::string& database) {
    const vtest::DbSettings& s = vtest::testDatabase();
    auto run = vesk::process::run({"env",
                                   {"VORN_DB_PORT=" + std::to_string(s.port), "VORN_DB_USER=" + s.user,
                                    "VORN_DB_PASSWORD=" + s.password, std::string(VORN_SOURCE_DIR) + "/scripts/mariadb",
                                    "sample", database}},
                                  {.captureStderr = true});
    EXPECT_FALSE(run.err) << run.err.text() << run.value.out << run.value.err;
    return run.value;
}

TEST(SampleDatabase, TheSampleUserLogsInAndLoadingAgainChangesNothing) {
    FreshDatabase fresh;
    EXPECT_NE(loadSample(fresh.name()).out.find("sample user 'sample', password 'sample-pw'"), std::string::npos);
    const auto loaded = fresh.contents();
    ASSERT_TRUE(loaded.contains("user_info"));
    ASSERT_TRUE(loaded.contains("general_folder_info"));

    // The script leaves a database that has the tables alone; the file's own
    // statements, sample rows included, add nothing when run again.
    EXPECT_NE(loadSample(fresh.name()).out.find("has the administration tables already"), std::string::npos);
    for (const std::string& sql : vtest::adminSqlStatements(true)) {
        EXPECT_FALSE(fresh.db().Exec(sql).err) << sql;
    }
    EXPECT_EQ(fresh.contents(), loaded);

    vtest::RealServer server;
    server.set("database", "dsn", fresh.name());
    server.start();
    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "sample", "sample-pw");
    vtest::WireClient wrong(server.port());
    const vtest::WireLoginReply refused = vtest::wireLogin(wrong, {.id = "sample", .password = "not-it"});
    EXPECT_EQ(refused.resultText, "User ID or password is invalid");
}

}  // namespace
