#include "testing/database.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
    EXPECT_EQ(std::string(row[1]), "8");
    mysql_free_result(res);
}

TEST(TestDatabase, NameIsUniqueToThisBinary) {
    const vtest::DbSettings& s = vtest::testDatabase();
    EXPECT_EQ(s.database.rfind("vt_", 0), 0u);
    EXPECT_EQ(&s, &vtest::testDatabase());
}

}  // namespace
