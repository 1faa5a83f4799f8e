/*
 * Gives the running program one database of its own, made on first request and remembered in
 * globals under a mutex. The name carries the process number, which lets a later program tell
 * whether the maker still lives and drop what was left behind. Removal comes from an explicit call
 * or from the exit handler, whichever is first.
 */
#include "testing/database.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace vtest {

namespace {

// A variable set to the empty string counts as unset and yields the fallback.
std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::string programName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    std::string clean;
    // Keeps the name to letters, digits and underscores: "db-test" becomes "db_test".
    for (char c : name) clean.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return clean.substr(0, 24);
}

// An empty database name connects without choosing one, as is needed before the database exists or
// when dropping it.
MysqlPtr connect(const DbSettings& s, const std::string& database) {
    MysqlPtr m(mysql_init(nullptr));
    if (!m) throw std::runtime_error("mysql_init failed");
    mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned timeout = 5;
    mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (mysql_real_connect(m.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(),
                           database.empty() ? nullptr : database.c_str(), s.port, nullptr, 0) == nullptr) {
        throw std::runtime_error("cannot reach the test database at " + s.host + ":" + std::to_string(s.port) +
                                 " (" + mysql_error(m.get()) +
                                 "); run the tests through scripts/test, which starts the private MariaDB");
    }
    return m;
}

void exec(MYSQL* m, const std::string& sql) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        throw std::runtime_error("test database: " + sql + ": " + mysql_error(m));
    }
}

// The process that a database name was made by, 0 for a name of another
// form: "vt_<program>_<pid>_<n>", and databases of one test named after it
// with a suffix of their own ("vt_<program>_<pid>_<n>_f3"). The last two
// parts all of digits are the pid and the number.
pid_t makerOf(const std::string& name) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t cut = name.find('_', from);
        parts.push_back(name.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
        if (cut == std::string::npos) break;
        from = cut + 1;
    }
    const auto digits = [](const std::string& part) {
        // At most nine digits, so the number fits a pid_t and stol cannot overflow.
        return !part.empty() && part.size() <= 9 && part.find_first_not_of("0123456789") == std::string::npos;
    };
    // Searches from the right, since program names may hold underscores and digits.
    // "vt_a_b_1234_7_f3" fails on "7" and "f3", then matches "1234" and "7" and gives 1234.
    // Stopping at 2 keeps the leading "vt" out of the pair.
    for (size_t i = parts.size() - 1; i >= 2; --i) {
        if (digits(parts[i - 1]) && digits(parts[i])) return static_cast<pid_t>(std::stol(parts[i - 1]));
    }
    return 0;
}

void dropLeftovers(MYSQL* m) {
    // The backslash makes the underscore literal; bare, it would match any character in LIKE.
    const std::string list = "SHOW DATABASES LIKE 'vt\\_%'";
    // Clean-up is best effort: a failed listing must not fail the test that asked for a database.
    if (mysql_real_query(m, list.data(), list.size()) != 0) return;
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> rows(mysql_store_result(m), &mysql_free_result);
    if (!rows) return;
    std::vector<std::string> gone;
    while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
        const std::string name = row[0];
        const pid_t maker = makerOf(name);
        // Signal 0 only asks whether the process exists. A process of another user gives EPERM
        // instead of ESRCH, so its database stays.
        if (maker > 0 && ::kill(maker, 0) != 0 && errno == ESRCH) gone.push_back(name);
    }
    for (const std::string& name : gone) {
        std::string quoted;
        for (const char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
        const std::string sql = "DROP DATABASE IF EXISTS `" + quoted + "`";
        mysql_real_query(m, sql.data(), sql.size());  // another program may be dropping it too
    }
}

std::mutex mutex;
bool created = false;
std::string failure;
DbSettings settings;
pid_t creator = 0;

// Programs that never call dropTestDatabase (the benchmarks) drop theirs as
// they end; a forked child that ends leaves its parent's alone.
void dropAtExit() {
    if (::getpid() == creator) dropTestDatabase();
}

}  // namespace

const DbSettings& testDatabase() {
    std::lock_guard lock(mutex);
    if (created) return settings;
    // A first failure is kept and thrown again, so later tests fail at once instead of each
    // waiting for the connection timeout.
    if (!failure.empty()) throw std::runtime_error(failure);
    try {
        DbSettings s;
        s.host = env("VORN_TEST_DB_HOST", "127.0.0.1");
        s.port = static_cast<unsigned>(std::stoul(env("VORN_TEST_DB_PORT", "23306")));
        s.user = env("VORN_TEST_DB_USER", "vorn");
        s.password = env("VORN_TEST_DB_PASSWORD", "vorn");
        s.socket = env("VORN_TEST_DB_SOCKET", "");
        std::random_device rd;
        // Program "db-test" with pid 4321 and a random 250017 gives "vt_db_test_4321_50017", the
        // form makerOf reads back.
        s.database = "vt_" + programName() + "_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 100000);
        MysqlPtr m = connect(s, "");
        dropLeftovers(m.get());
        exec(m.get(), "CREATE DATABASE `" + s.database + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
        settings = s;
        created = true;
        // creator stays set after a drop, so making a database again does not register the handler
        // twice.
        if (creator == 0) std::atexit(dropAtExit);
        creator = ::getpid();
    } catch (const std::exception& e) {
        failure = e.what();
        throw;
    }
    return settings;
}

void dropLeftoverDatabases() {
    // Called before anything else because it takes and releases the mutex itself, and makes the
    // database if needed.
    const DbSettings& s = testDatabase();
    MysqlPtr m = connect(s, "");
    dropLeftovers(m.get());
}

MysqlPtr connectTestDatabase() {
    const DbSettings& s = testDatabase();
    return connect(s, s.database);
}

void dropTestDatabase() {
    std::lock_guard lock(mutex);
    if (!created) return;
    try {
        MysqlPtr m = connect(settings, "");
        exec(m.get(), "DROP DATABASE IF EXISTS `" + settings.database + "`");
    } catch (const std::exception&) {
        // The instance is gone; nothing left to clean.
    }
    // Cleared even when the drop failed, so the exit handler does not try again and a later
    // request makes a new database.
    created = false;
}

}  // namespace vtest
