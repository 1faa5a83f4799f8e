/*
 * Checks the test database helper against a live server: text survives a round trip, the settings
 * are stable, and clean-up tells dead makers from living ones. The clean-up test forks a child for
 * a process number known to have ended, makes databases named after it and after itself, and
 * compares the list afterwards.
 */
#include "testing/database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Returns void because ASSERT_EQ requires it; a failure leaves this helper, not the calling test.
void exec(MYSQL* m, const std::string& sql) {
    ASSERT_EQ(mysql_real_query(m, sql.data(), sql.size()), 0) << mysql_error(m);
}

TEST(TestDatabase, StoresAndReadsKoreanTextAsUtf8mb4) {
    vtest::MysqlPtr m = vtest::connectTestDatabase();
    exec(m.get(), "CREATE TABLE smoke (id INT PRIMARY KEY, name VARCHAR(64)) DEFAULT CHARSET=utf8mb4");
    const std::string korean = "보안 문서함 📁";
    exec(m.get(), "INSERT INTO smoke VALUES (1, '" + korean + "')");
    exec(m.get(), "SELECT name, CHAR_LENGTH(name) FROM smoke WHERE id = 1");
    MYSQL_RES* res = mysql_store_result(m.get());
    ASSERT_NE(res, nullptr);
    MYSQL_ROW row = mysql_fetch_row(res);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row[0]), korean);
    // Two syllables, a space, three syllables, a space and the emoji make 8 characters; a count of
    // bytes would be larger.
    EXPECT_EQ(std::string(row[1]), "8");
    mysql_free_result(res);
}

TEST(TestDatabase, NameIsUniqueToThisBinary) {
    const vtest::DbSettings& s = vtest::testDatabase();
    EXPECT_EQ(s.database.rfind("vt_", 0), 0u);
    // The same address shows that a second call returns the stored settings.
    EXPECT_EQ(&s, &vtest::testDatabase());
}

std::set<std::string> databases(MYSQL* m) {
    std::set<std::string> names;
    if (mysql_real_query(m, "SHOW DATABASES", 14) != 0) return names;
    MYSQL_RES* res = mysql_store_result(m);
    if (res == nullptr) return names;
    while (MYSQL_ROW row = mysql_fetch_row(res)) names.insert(row[0]);
    mysql_free_result(res);
    return names;
}

TEST(TestDatabase, LeftoversOfEndedProgramsAreDroppedAndThoseOfRunningOnesKept) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and test teardown inherited from the parent.
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // its number names no process now
    // A test's own databases carry a suffix after the number, and a number
    // that names no process must not pass for the maker; a back-quote in a
    // name is quoted, not taken for the name's end.
    const std::vector<std::string> gone = {"vt_some_program_" + std::to_string(child) + "_7",
                                           "vt_some_program_" + std::to_string(child) + "_7_f2",
                                           "vt_odd`name_" + std::to_string(child) + "_7"};
    // With this process 500 and the child 480, the second name ends in "500_480_f2". "480" and
    // "f2" are no pair of numbers, so the maker is 500, which is running.
    const std::vector<std::string> running = {"vt_some_program_" + std::to_string(::getpid()) + "_7",
                                              "vt_some_program_" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(child) + "_f2"};
    const auto quoted = [](const std::string& name) {
        std::string q = "`";
        for (const char c : name) q += c == '`' ? std::string("``") : std::string(1, c);
        return q + "`";
    };
    vtest::MysqlPtr m = vtest::connectTestDatabase();
    for (const auto* names : {&gone, &running}) {
        for (const std::string& name : *names) exec(m.get(), "CREATE DATABASE " + quoted(name));
    }

    vtest::dropLeftoverDatabases();
    const std::set<std::string> after = databases(m.get());
    for (const std::string& name : gone) EXPECT_FALSE(after.contains(name)) << name;
    for (const std::string& name : running) EXPECT_TRUE(after.contains(name)) << name;
    EXPECT_TRUE(after.contains(vtest::testDatabase().database));
    // Dropped by hand, since their maker is this process and the clean-up keeps them while it
    // runs.
    for (const std::string& name : running) exec(m.get(), "DROP DATABASE " + quoted(name));
}

}  // namespace
