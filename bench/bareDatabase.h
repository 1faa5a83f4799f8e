#pragma once
// What the database benchmarks' bare baselines share: the private instance's
// settings from the test environment, a plain Connector/C connection and a
// statement run without the library, failing the program on any error.

#include <errno.h>
#include <fmt/printf.h>
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vbench {

inline std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

struct DbSettings {
    std::string host = env("VORN_TEST_DB_HOST", "127.0.0.1");
    unsigned port = static_cast<unsigned>(std::stoul(env("VORN_TEST_DB_PORT", "23306")));
    std::string user = env("VORN_TEST_DB_USER", "vorn");
    std::string password = env("VORN_TEST_DB_PASSWORD", "vorn");
    std::string database;  // the benchmark's own, dropped at its end
};

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

inline MYSQL* connect(const DbSettings& s, bool withDatabase) {
    MYSQL* m = mysql_init(nullptr);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                           withDatabase ? s.database.c_str() : nullptr, s.port, nullptr, 0) == nullptr) {
        die(fmt::sprintf("can't reach the database at %s:%d (%s); start it with scripts/mariadb start", s.host, s.port,
                         mysql_error(m)));
    }
    return m;
}

inline void run(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) die(sql + ": " + mysql_error(m));
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
}

}  // namespace vbench
