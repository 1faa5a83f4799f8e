#pragma once
// The private test database: each test binary that asks for it gets a fresh
// database with a unique name on the instance that `scripts/test` starts; it is
// created at first use and dropped when the binary ends. Databases that
// programs killed on the way left behind are dropped when the next one is made.

#include <mysql.h>

#include <memory>
#include <string>

namespace vtest {

struct DbSettings {
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
    std::string socket;
    std::string database;  // this binary's own database
};

// The settings of this binary's database; throws (failing the calling test)
// with a message naming `scripts/test` when no instance can be reached.
const DbSettings& testDatabase();

struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

// A plain Connector/C connection to the test database (utf8mb4); throws on failure.
MysqlPtr connectTestDatabase();

// Drops the database if it was created (called once at the end of the binary).
void dropTestDatabase();

// Drops the databases of programs that are gone ("vt_<program>_<pid>_<n>"
// whose process has ended); those of programs still running stay.
void dropLeftoverDatabases();

}  // namespace vtest
