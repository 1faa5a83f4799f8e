#pragma once
// One Connector/C connection (internal to the database layer). Statements
// without arguments go through the text protocol, statements with arguments
// through a prepared statement; both read a result into the same values.
// Every result of a statement (stored procedures give several) is read to the
// end before the call returns, so the connection is free again afterwards.

#include <mysql.h>

#include <memory>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/database/connstring.h"
#include "vesk/database/records.h"
#include "vesk/database/value.h"

namespace vesk::xsql::detail {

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
    // The last failure was the connection being lost or killed: a fresh
    // connection may succeed where this one failed.
    bool lost() const { return lost_; }
    // An idle connection that the server closed (killed, restarted, timed out)
    // shows as readable; a live idle one has nothing to read.
    bool idleAlive() const;

    Clock::time_point created() const { return created_; }

private:
    struct Outcome;
    Error run(std::string_view sql, const Arguments& args, Outcome& out);
    Error runText(std::string_view sql, Outcome& out);
    Error runPrepared(std::string_view sql, const Arguments& args, Outcome& out);
    Error failure(unsigned code, const char* sqlstate, const char* message);

    MYSQL* m_;
    bool utc_;
    bool broken_ = false;
    bool lost_ = false;
    Clock::time_point created_;
};

}  // namespace vesk::xsql::detail
