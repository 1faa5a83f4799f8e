#pragma once
// One Connector/C connection (internal to the database layer). Statements
// without arguments go through the text protocol, statements with arguments
// through a prepared statement; both read a result into the same values.
// Prepared statements are kept per connection by their SQL text (at most
// `maxCachedStatements`, the least recently used dropped first) and reused
// with the arguments of each call bound afresh; they end with their
// connection, and a statement that failed is dropped rather than reused.
// Every result of a statement (stored procedures give several) is read to the
// end before the call returns, so the connection is free again afterwards.

#include <mysql.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vesk/base/clock.h"
#include "vesk/database/connstring.h"
#include "vesk/database/records.h"
#include "vesk/database/value.h"

namespace vesk::xsql::detail {

inline constexpr size_t maxCachedStatements = 64;

class Conn {
    struct Key {};  // only Dial makes connections

public:
    Conn(Key, MYSQL* m, bool utc);
    // Opens a connection; the error names the server address, never the password.
    static Result<std::unique_ptr<Conn>> Dial(const ConnSettings& settings);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Runs a statement and keeps its first result's rows.
    Result<std::shared_ptr<const ResultSet>> Query(std::string_view sql, const Arguments& args);
    // Runs a statement; rows it returns are read and dropped.
    Result<ExecResult> Exec(std::string_view sql, const Arguments& args);

    Error Commit();
    Error Rollback();

    // The connection met an error of the client side (lost, gone away, out of
    // sync): it must not serve again.
    bool broken() const { return broken_; }
    // The last failure was the connection being lost or killed (or put out of
    // step by a kept statement whose columns changed): a fresh connection may
    // succeed where this one failed.
    bool lost() const { return lost_; }
    // The last statement reached the server (it may have run, even when it
    // failed); false when it failed before it was sent.
    bool sent() const { return sent_; }
    // Prepared statements kept for reuse (tests).
    size_t cachedStatements() const { return stmts_.size(); }
    // An idle connection that the server closed (killed, restarted, timed out)
    // shows as readable; a live idle one has nothing to read.
    bool idleAlive() const;

    Clock::time_point created() const { return created_; }

    // Counts this connection in `open` until it is closed.
    void countIn(std::shared_ptr<std::atomic<size_t>> open);

private:
    struct Outcome;
    Error run(std::string_view sql, const Arguments& args, Outcome& out);
    Error runText(std::string_view sql, Outcome& out);
    Error runPrepared(std::string_view sql, const Arguments& args, Outcome& out);
    Error failure(unsigned code, const char* sqlstate, const char* message);
    Result<MYSQL_STMT*> prepared(std::string_view sql);
    void forget(std::string_view sql);

    struct StmtClose {
        void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
    };
    struct Cached {
        std::string sql;
        std::unique_ptr<MYSQL_STMT, StmtClose> stmt;
    };

    MYSQL* m_;
    bool utc_;
    bool broken_ = false;
    bool lost_ = false;
    bool sent_ = false;
    std::list<Cached> stmts_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Cached>::iterator> stmtIndex_;  // keys view into stmts_
    Clock::time_point created_;
    std::shared_ptr<std::atomic<size_t>> open_;
};

}  // namespace vesk::xsql::detail
