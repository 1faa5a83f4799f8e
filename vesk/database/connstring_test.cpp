/*
 * Checks ParseConnString on texts alone, so no database server is needed. One table of accepted
 * texts covers the address forms and the user part, a second test covers the parameters and their
 * defaults, and a third feeds in faulty texts and looks for the password in the errors.
 */
#include "vesk/database/connstring.h"

#include <gtest/gtest.h>

namespace {

using vesk::xsql::ParseConnString;

TEST(ConnString, ReadsTheProtocolNotation) {
    struct Case {
        const char* text;
        const char* user;
        const char* password;
        bool unixSocket;
        const char* host;
        unsigned port;
        const char* socket;
        const char* database;
    } cases[] = {
        {"kelm:secret@/kelm?parseTime=true&loc=Local", "kelm", "secret", false, "127.0.0.1", 3306, "", "kelm"},
        {"u:p@tcp(db.example:3307)/store", "u", "p", false, "db.example", 3307, "", "store"},
        {"u:p@tcp(10.0.0.5)/store", "u", "p", false, "10.0.0.5", 3306, "", "store"},
        {"u:p@tcp/store", "u", "p", false, "127.0.0.1", 3306, "", "store"},
        {"u:p@tcp([::1]:3308)/store", "u", "p", false, "::1", 3308, "", "store"},
        {"u:p@unix(/run/my sql/d.sock)/store", "u", "p", true, "127.0.0.1", 3306, "/run/my sql/d.sock", "store"},
        {"u:p:w@x/y@tcp(h:1)/db", "u", "p:w@x/y", false, "h", 1, "", "db"},
        {"u@tcp(h:2)/db", "u", "", false, "h", 2, "", "db"},
        {"/db", "", "", false, "127.0.0.1", 3306, "", "db"},
        {"u:p@/", "u", "p", false, "127.0.0.1", 3306, "", ""},
    };
    for (const Case& c : cases) {
        auto [s, err] = ParseConnString(c.text);
        // Ends the whole test at the first text refused, so later rows are not tried.
        ASSERT_FALSE(err) << c.text << ": " << err.text();
        EXPECT_EQ(s.user, c.user) << c.text;
        EXPECT_EQ(s.password, c.password) << c.text;
        EXPECT_EQ(s.unixSocket, c.unixSocket) << c.text;
        EXPECT_EQ(s.host, c.host) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.socket, c.socket) << c.text;
        EXPECT_EQ(s.database, c.database) << c.text;
    }
}

TEST(ConnString, ReadsParameters) {
    auto [local, err1] = ParseConnString("u:p@/db?parseTime=true&loc=Local");
    ASSERT_FALSE(err1);
    EXPECT_FALSE(local.utc);
    EXPECT_EQ(local.charset, "utf8mb4");
    auto [utc, err2] = ParseConnString("u:p@/db?loc=UTC&charset=utf8");
    ASSERT_FALSE(err2);
    EXPECT_TRUE(utc.utc);
    EXPECT_EQ(utc.charset, "utf8");
    // Not given in the text, so this is the default.
    EXPECT_EQ(utc.maxIdleConns, 64u);
    auto [idle, err3] = ParseConnString("u:p@/db?maxIdleConns=200");
    ASSERT_FALSE(err3);
    EXPECT_EQ(idle.maxIdleConns, 200u);
}

// Each text has one fault. In "u:hunter2@tcp(h:1/db" the last '/' still splits off "db", which
// leaves "tcp(h:1" without its closing parenthesis; 99999 is above the highest port, 65535.
TEST(ConnString, RefusesMalformedTextsWithoutShowingThePassword) {
    for (const char* bad : {"u:hunter2@tcp(h:1)", "u:hunter2@tcp(h:99999)/db", "u:hunter2@tcp(h:x)/db",
                            "u:hunter2@udp(h:1)/db", "u:hunter2@tcp(h:1/db", "u:hunter2@/db?loc=Mars",
                            "u:hunter2@/db?timeout=5s", "u:hunter2@/db?maxIdleConns=-1",
                            "u:hunter2@/db?maxIdleConns=many"}) {
        auto [s, err] = ParseConnString(bad);
        EXPECT_TRUE(err) << bad;
        EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
    }
}

}  // namespace
