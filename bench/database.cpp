// QueryRow by key through the database layer against a bare Connector/C
// statement prepared once per connection, with 1 and 16 tasks. Runs against
// the private MariaDB that scripts/bench starts (the VORN_TEST_DB_* settings).
#include <fmt/printf.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bareDatabase.h"
#include "bench/harness.h"
#include "vesk/database/xsql.h"

namespace {

// Builds a table of 1000 rows in a scratch database, then times single-row look-ups through a
// connection pool and through raw prepared statements. For each task count the two sides take
// turns within every repetition, so slow drift in the machine touches both. Both go through the
// same timing function and ask for the same sequence of keys. The scratch database is dropped at
// the end, once the pool is closed.
constexpr int rows = 1000;
constexpr int repetitions = 5;
const char* const byKey = "select v from kv where k = ?";

using vbench::connect;
using vbench::die;
using vbench::run;

struct Settings : vbench::DbSettings {
    // The name is pasted unquoted into the SQL in main, so it must stay a plain identifier.
    Settings() { database = "vorn_bench_database"; }
};

// The baseline: one statement prepared once, then bind, execute, fetch.
class Bare {
public:
    explicit Bare(const Settings& s) : m_(connect(s, true)) {
        st_ = mysql_stmt_init(m_);
        // The query names kv without a database, so this connection needs the benchmark's database
        // as its default.
        if (mysql_stmt_prepare(st_, byKey, std::char_traits<char>::length(byKey)) != 0) die(mysql_stmt_error(st_));
    }
    ~Bare() {
        mysql_stmt_close(st_);
        mysql_close(m_);
    }

    // Returns an empty string when no row comes back, which the caller treats as fatal. The binds
    // point at locals of this call, so they are made afresh each time.
    std::string lookUp(int64_t key) {
        MYSQL_BIND param{};
        param.buffer_type = MYSQL_TYPE_LONGLONG;
        param.buffer = &key;
        if (mysql_stmt_bind_param(st_, &param) != 0 || mysql_stmt_execute(st_) != 0) die(mysql_stmt_error(st_));
        char buf[64];
        unsigned long length = 0;
        my_bool isNull = 0;
        MYSQL_BIND result{};
        result.buffer_type = MYSQL_TYPE_STRING;
        result.buffer = buf;
        result.buffer_length = sizeof buf;
        result.length = &length;
        result.is_null = &isNull;
        if (mysql_stmt_bind_result(st_, &result) != 0) die(mysql_stmt_error(st_));
        std::string v;
        while (mysql_stmt_fetch(st_) == 0) v.assign(buf, std::min<unsigned long>(length, sizeof buf));
        mysql_stmt_free_result(st_);
        return v;
    }

private:
    MYSQL* m_;
    MYSQL_STMT* st_;
};

// Queries per second of `tasks` tasks each running `perTask` look-ups; each
// task gets its own look-up from `makeTask`.
double rate(int tasks, int perTask, const std::function<std::function<void(int)>()>& makeTask) {
    std::vector<std::function<void(int)>> work;
    // The look-ups are all made here, before the clock starts and on the calling thread.
    for (int t = 0; t < tasks; ++t) work.push_back(makeTask());
    const double secs =
        vbench::timeTasks(tasks, perTask, [&](int t, int i) { work[t]((i * 7919 + t * 131) % rows + 1); });
    return tasks * perTask / secs;
}

}  // namespace

int main() {
    const Settings s;
    {
        MYSQL* m = connect(s, false);
        // Clears what an interrupted run may have left.
        run(m, "drop database if exists " + s.database);
        run(m, "create database " + s.database);
        run(m, "create table " + s.database + ".kv (k int primary key, v varchar(40) not null)");
        std::string insert = "insert into " + s.database + ".kv values ";
        for (int k = 1; k <= rows; ++k) insert += fmt::sprintf("%s(%d, 'value number %d')", k > 1 ? "," : "", k, k);
        run(m, insert);
        mysql_close(m);
    }

    auto [pool, err] = vesk::xsql::Pool::Open(
        fmt::sprintf("%s:%s@tcp(%s:%d)/%s?parseTime=true&loc=Local", s.user, s.password, s.host, s.port, s.database));
    if (err) die(err.text());
    vesk::xsql::DB db(pool);

    std::printf("QueryRow by primary key, median of %d runs\n", repetitions);
    for (int tasks : {1, 16}) {
        const int perTask = tasks == 1 ? 4000 : 1000;
        std::vector<double> ours, bare;
        std::vector<std::unique_ptr<Bare>> bareConns;
        // Connecting and preparing happen outside the timed part, and the connections serve all
        // repetitions.
        for (int t = 0; t < tasks; ++t) bareConns.push_back(std::make_unique<Bare>(s));
        for (int rep = 0; rep < repetitions; ++rep) {
            ours.push_back(rate(tasks, perTask, [&] {
                return [&](int key) {
                    std::string v;
                    if (vesk::Error e = db.QueryRow(byKey, key).Scan(v)) die(e.text());
                };
            }));
            // Restarts at 0 each repetition, so every task gets a connection of its own.
            std::atomic<int> next{0};
            bare.push_back(rate(tasks, perTask, [&] {
                Bare* conn = bareConns[next++].get();
                // The pointer is captured by value because conn is gone once this factory returns.
                return [conn](int key) {
                    if (conn->lookUp(key).empty()) die("no row");
                };
            }));
        }
        const double o = vbench::median(ours), b = vbench::median(bare);
        // A ratio above 1 means the pool answered more queries per second.
        std::printf("QueryRow %2d task%s: ours %8.0f q/s  baseline (prepared once) %8.0f q/s  ratio %.2f\n", tasks,
                    tasks == 1 ? " " : "s", o, b, o / b);
    }

    db.Close();
    MYSQL* m = connect(s, false);
    run(m, "drop database if exists " + s.database);
    mysql_close(m);
    return 0;
}
