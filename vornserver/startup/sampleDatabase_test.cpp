// The sample database of scripts/run: conf/admin.sql, loaded by
// `scripts/mariadb sample` into a fresh database, gives a server that the
// README's sample user logs in to; loading it again changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/adminTables.h"
#include "testing/database.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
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

// `scripts/mariadb <args>` on the test instance.
vesk::process::Output mariadbScript(const std::vector<std::string>& args) {
    const vtest::DbSettings& s = vtest::testDatabase();
    std::vector<std::string> all = {"VORN_DB_PORT=" + std::to_string(s.port), "VORN_DB_USER=" + s.user,
                                    "VORN_DB_PASSWORD=" + s.password,
                                    std::string(VORN_SOURCE_DIR) + "/scripts/mariadb"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = vesk::process::run({"env", all}, {.captureStderr = true});
    EXPECT_FALSE(run.err) << run.err.text() << run.value.out << run.value.err;
    return run.value;
}

vesk::process::Output loadSample(const std::string& database) { return mariadbScript({"sample", database}); }

// A program run to its end with its output; the test fails when it does not
// end as `succeeds` says.
vesk::process::Output runProgram(const std::string& program, const std::vector<std::string>& args,
                                 bool succeeds = true) {
    auto run = vesk::process::run({program, args}, {.captureStderr = true});
    EXPECT_EQ(!run.err, succeeds) << program << ": " << run.err.text() << run.value.out << run.value.err;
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

// The README's first steps on the sample: the organisation's folder made from
// its folder row, a wire session that writes and reads a file there (the
// wire_session program), the same file listed and downloaded over the web
// with curl as the README shows, and the organisation history that lists it.
TEST(SampleDatabase, TheReadmeFirstStepsWork) {
    FreshDatabase fresh;
    loadSample(fresh.name());
    vtest::RealServer server;
    server.set("database", "dsn", fresh.name());
    const std::string root = server.storageRoot().string();
    EXPECT_NE(mariadbScript({"folders", fresh.name(), root}).out.find("mariadb: folder " + root + "/C/O1"),
              std::string::npos);
    ASSERT_TRUE(std::filesystem::is_directory(server.storageRoot() / "C/O1"));
    server.start();

    const std::string wire = std::string(VORN_BINARY_DIR) + "/wire_session";
    const vesk::process::Output session = runProgram(
        wire, {std::to_string(server.port()), "sample", "sample-pw", "/C/O1/hello.txt", "Hello from the wire"});
    EXPECT_NE(session.out.find("logged in as 'sample'"), std::string::npos) << session.out;
    EXPECT_NE(session.out.find("read back from /C/O1/hello.txt: Hello from the wire\n"), std::string::npos)
        << session.out;
    const vesk::process::Output wrong = runProgram(wire, {std::to_string(server.port()), "sample", "not-it"}, false);
    EXPECT_NE(wrong.out.find("login refused: User ID or password is invalid"), std::string::npos) << wrong.out;

    vtest::TempDir jar;
    const std::string cookies = (jar / "cookies").string();
    const std::string web = "http://127.0.0.1:" + std::to_string(server.webPort());
    auto curl = [&](const std::string& route, const std::vector<std::string>& fields) {
        std::vector<std::string> args = {"-s", "-c", cookies, "-b", cookies};
        for (const std::string& f : fields) args.insert(args.end(), {"-d", f});
        args.push_back(web + route);
        return runProgram("curl", args).out;
    };
    EXPECT_EQ(curl("/login", {"id=sample", "pwd=not-it"}),
              "{\"message\":\"User ID or password are wrong\",\"result\":false}\n");
    EXPECT_EQ(curl("/login", {"id=sample", "pwd=sample-pw"}), "{\"message\":\"success\",\"result\":true}\n");
    const std::string listed = curl("/getFiles", {"path=" + root + "/C/O1"});
    EXPECT_NE(listed.find("\"name\":\"hello.txt\",\"size\":19,\"type\":2"), std::string::npos) << listed;
    EXPECT_EQ(curl("/downloadFile", {"path=" + root + "/C/O1/hello.txt"}), "Hello from the wire");

    const vesk::process::Output history =
        runProgram(std::string(VORN_BINARY_DIR) + "/vornserver",
                   {"-config", server.confDir().string(), "-orghist", "1", "-days", "0"});
    EXPECT_NE(history.out.find("'/hello.txt' by Sample User last updated(created) at "), std::string::npos)
        << history.out;
}

}  // namespace
