#pragma once
// The connection pool and its transactions. Callers use them through `DB`
// (xsql.h); this header is for opening and closing the pool.
//
// The pool makes connections on first use, keeps idle ones for reuse (as many
// as the settings' `maxIdleConns`) and retires a connection once it is older
// than its lifetime (4 hours unless set otherwise). With `maxOpenConns` set, no
// more connections than that are open at once, idle ones included: a statement
// or transaction that finds every place taken waits for one (up to the
// settings' `maxOpenWait`, then fails with `ErrTooManyConns`). An idle connection that the
// server closed meanwhile (killed, restarted) is dropped when it is taken, so
// the pool lives through a restart of the database server. A statement outside
// a transaction that meets a lost connection runs once more on a fresh one only
// where running it twice cannot do harm: it never reached the server, or it
// only reads. Any other statement returns the error, since it may have run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/database/connstring.h"
#include "vesk/database/records.h"
#include "vesk/database/value.h"

namespace vesk::xsql {

namespace detail {
class Conn;
}

class Tx;

class Pool : public std::enable_shared_from_this<Pool> {
    struct Key {};  // only Open makes pools

public:
    Pool(Key, ConnSettings settings);
    // Checks the connection string only; no connection is made yet.
    static Result<std::shared_ptr<Pool>> Open(std::string_view connString);
    static std::shared_ptr<Pool> Open(ConnSettings settings);

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void SetConnMaxLifetime(Clock::duration lifetime);
    void SetMaxIdleConns(size_t count);
    // 0: no cap.
    void SetMaxOpenConns(size_t count);

    // Closes the idle connections; afterwards every statement fails. Connections
    // in use are closed when they come back.
    Error Close();

    size_t IdleConnections();
    // Connections made so far (tests watch the pool recycle through it).
    size_t ConnectionsMade();
    // Connections open now: idle ones and those in use, transactions' included.
    size_t OpenConnections() const { return *open_; }

    const ConnSettings& Settings() const { return settings_; }

    // ---- used by DB ----
    Result<std::shared_ptr<const ResultSet>> Query(std::string_view sql, const Arguments& args);
    Result<ExecResult> Exec(std::string_view sql, const Arguments& args);
    Result<std::shared_ptr<Tx>> Begin();

private:
    friend class Tx;

    // An idle connection that is still sound, or a new one (`fresh`: always new).
    Result<std::unique_ptr<detail::Conn>> take(bool fresh);
    void giveBack(std::unique_ptr<detail::Conn> conn);
    bool expired(const detail::Conn& conn) const;
    template <class F>
    auto withRetry(std::string_view sql, F run) -> decltype(run(std::declval<detail::Conn&>()));

    const ConnSettings settings_;
    std::mutex mutex_;  // guards the fields below
    std::deque<std::unique_ptr<detail::Conn>> idle_;
    Clock::duration lifetime_ = std::chrono::hours(4);
    size_t maxIdle_;
    size_t maxOpen_;
    std::condition_variable placeFreed_;  // a connection came back or was closed
    size_t made_ = 0;
    // Shared with every connection made, which counts itself out when closed.
    const std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
    bool closed_ = false;
};

// One open transaction on one connection of the pool. Once committed or rolled
// back, the connection goes back to the pool and statements fail. A
// transaction dropped while still open is rolled back.
class Tx {
public:
    Tx(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Conn> conn);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    Result<std::shared_ptr<const ResultSet>> Query(std::string_view sql, const Arguments& args);
    Result<ExecResult> Exec(std::string_view sql, const Arguments& args);
    Error Commit();
    Error Rollback();

    // Committed or rolled back successfully.
    bool Ended();
    // Still holds its connection: neither committed nor rolled back, nor failed doing so.
    bool Open();

private:
    Error finish(bool commit);

    std::shared_ptr<Pool> pool_;
    std::mutex mutex_;  // one statement at a time on the connection
    std::unique_ptr<detail::Conn> conn_;  // null once finished
    bool ended_ = false;
};

// Whether a statement only reads: it starts with SELECT, SHOW, DESCRIBE, DESC
// or EXPLAIN (after blanks, comments and opening parentheses) and writes no
// file or variable with INTO.
bool ReadsOnly(std::string_view sql);

// "The transaction has already been committed or rolled back"
extern const char* const ErrTxDone;
// "Too many open database connections"
extern const char* const ErrTooManyConns;

}  // namespace vesk::xsql
