#pragma once
// Tests: a pool on this test binary's private database.

#include <fmt/printf.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "testing/database.h"
#include "vesk/database/xsql.h"

namespace vtest {

// The connection string of this binary's database, over TCP.
inline std::string testConnString() {
    const DbSettings& s = testDatabase();
    return fmt::sprintf("%s:%s@tcp(%s:%d)/%s?parseTime=true&loc=Local", s.user, s.password, s.host, s.port,
                        s.database);
}

inline std::shared_ptr<vesk::xsql::Pool> openTestPool() {
    auto [pool, err] = vesk::xsql::Pool::Open(testConnString());
    if (err) throw std::runtime_error(err.text());
    return pool;
}

// Runs a statement through a plain connection of its own; throws on failure.
inline void plainExec(const std::string& sql) {
    MysqlPtr m = connectTestDatabase();
    if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) {
        throw std::runtime_error(sql + ": " + mysql_error(m.get()));
    }
}

}  // namespace vtest
