#pragma once
// The database handle `DB`: either the connection pool or one open
// transaction, so that the same code runs inside and outside a transaction.
// Every value from outside is bound as a "?" argument; statements without
// arguments run through the text protocol, statements with arguments as
// prepared statements, and both read the same typed values.
//
// Opening (once, at start-up):
//
//     auto [pool, err] = vesk::xsql::Pool::Open("user:pw@tcp(127.0.0.1:3306)/kelm?parseTime=true&loc=Local");
//     vesk::xsql::DB db(pool);            // a small value: copy it, or build one on the spot
//
// Statements:
//
//     auto [res, err] = db.Exec("insert into t(name, created) values(?, now())", name);   // res.LastInsertId
//     auto [rows, err] = db.Query("select id, name from t where kind = ?", kind);
//     if (err) ...;                       // rows is then empty, never a null
//     while (rows.Next()) { rows.Int64("id"); rows.String("name"); }
//     auto [one, err] = db.QueryCol("select count(*) from t");   // first row only
//     int64_t n = one.IntAt(0);
//     int64_t count = 0; std::string name;
//     Error e = db.QueryRow("select count(*), max(name) from t").Scan(count, name);
//
// Transactions (End on every way out rolls back unless Commit ran):
//
//     auto [tx, err] = db.Begin();
//     if (err) return err;
//     auto end = tx.EndOnExit();
//     if (Error e = tx.Exec("update ...", a).err) return e;
//     return tx.Commit();
//
// Stored procedure calls ("call newCode(?)") read their first result; the
// rest is drained before the connection goes back to the pool.

#include <concepts>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/database/pool.h"
#include "vesk/database/records.h"
#include "vesk/database/value.h"

namespace vesk::xsql {

inline constexpr int dbTypeGeneral = 1;      // the DB stands for the connection pool
inline constexpr int dbTypeTransaction = 2;  // the DB stands for one transaction

extern const char* const ErrUnknownInterface;  // "Can't recognized the database interface"
extern const char* const ErrNotTransaction;    // "It is not a transaction interface"
extern const char* const ErrNoRows;            // a single-row query found no row

// Reading one column into a caller's variable (QueryRow().Scan).
Error scanColumn(const column& c, std::string& out);
Error scanColumn(const column& c, int64_t& out);
Error scanColumn(const column& c, uint64_t& out);
Error scanColumn(const column& c, double& out);
Error scanColumn(const column& c, bool& out);
Error scanColumn(const column& c, TimePoint& out);
Error scanColumn(const column& c, NullTime& out);
Error scanColumn(const column& c, Value& out);
Error rangeError();

template <std::integral I>
    requires(!std::same_as<I, int64_t> && !std::same_as<I, uint64_t> && !std::same_as<I, bool>)
Error scanColumn(const column& c, I& out) {
    if constexpr (std::is_signed_v<I>) {
        int64_t v = 0;
        if (Error err = scanColumn(c, v)) return err;
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return rangeError();
        out = static_cast<I>(v);
    } else {
        uint64_t v = 0;
        if (Error err = scanColumn(c, v)) return err;
        if (v > std::numeric_limits<I>::max()) return rangeError();
        out = static_cast<I>(v);
    }
    return {};
}

inline Error scanColumn(const column& c, float& out) {
    double v = 0;
    Error err = scanColumn(c, v);
    if (!err) out = static_cast<float>(v);
    return err;
}

// A NULL leaves the optional empty (other targets refuse a NULL).
template <class T>
Error scanColumn(const column& c, std::optional<T>& out) {
    if (!c.isValid()) {
        out.reset();
        return {};
    }
    T v{};
    if (Error err = scanColumn(c, v)) return err;
    out = std::move(v);
    return {};
}

// The first row of a query, to be scanned into variables.
class Row {
public:
    Row() = default;
    Row(Records rec, bool found, Error err) : rec_(std::move(rec)), found_(found), err_(std::move(err)) {}

    // The query's error, else `ErrNoRows` when it found no row, else the first
    // failed conversion; the targets' count must match the columns'.
    template <class... T>
    Error Scan(T&... dest) const {
        if (Error err = check(sizeof...(T))) return err;
        size_t pos = 0;
        Error err;
        ((err = err ? err : scanColumn(*rec_.ColumnAt(pos), dest), ++pos), ...);
        return err;
    }

    const Error& Err() const { return err_; }

private:
    Error check(size_t targets) const;

    Records rec_;
    bool found_ = false;
    Error err_;
};

class DB;

// Runs `End` when it goes out of scope.
class EndGuard {
public:
    explicit EndGuard(const DB& db);
    ~EndGuard();
    EndGuard(const EndGuard&) = delete;
    EndGuard& operator=(const EndGuard&) = delete;

private:
    std::shared_ptr<Tx> tx_;
};

class DB {
public:
    DB() = default;  // no database: statements fail with ErrUnknownInterface
    // A null handle raises (throws Failure) ErrUnknownInterface.
    DB(std::shared_ptr<Pool> pool);  // NOLINT: a pool handle stands for a DB
    DB(std::shared_ptr<Tx> tx);      // NOLINT: so does a transaction handle

    int Type() const { return dbType_; }
    bool Ended() const;
    const std::shared_ptr<Pool>& PoolHandle() const { return db_; }
    const std::shared_ptr<Tx>& TxHandle() const { return tx_; }

    template <class... A>
        requires(std::convertible_to<const A&, Value> && ...)
    Result<Records> Query(std::string_view sql, const A&... args) const {
        return Query(sql, Arguments{Value(args)...});
    }
    Result<Records> Query(std::string_view sql, const Arguments& args) const;

    // The first row only, kept readable after the result is closed; no row
    // reads as NULLs. On failure an empty Records and the error.
    template <class... A>
        requires(std::convertible_to<const A&, Value> && ...)
    Result<Records> QueryCol(std::string_view sql, const A&... args) const {
        return QueryCol(sql, Arguments{Value(args)...});
    }
    Result<Records> QueryCol(std::string_view sql, const Arguments& args) const;

    template <class... A>
        requires(std::convertible_to<const A&, Value> && ...)
    Row QueryRow(std::string_view sql, const A&... args) const {
        return QueryRow(sql, Arguments{Value(args)...});
    }
    Row QueryRow(std::string_view sql, const Arguments& args) const;

    template <class... A>
        requires(std::convertible_to<const A&, Value> && ...)
    Result<ExecResult> Exec(std::string_view sql, const A&... args) const {
        return Exec(sql, Arguments{Value(args)...});
    }
    Result<ExecResult> Exec(std::string_view sql, const Arguments& args) const;

    // Closes the pool; does nothing on a transaction.
    Error Close() const;

    // On the pool: a new transaction DB. On a transaction: that same DB (no
    // nesting; its Commit ends the outer transaction).
    Result<DB> Begin() const;
    // On the pool: ErrNotTransaction. Sets Ended on success.
    Error Commit() const;
    Error Rollback() const;
    // On the pool: ErrNotTransaction. Nothing when the transaction is over,
    // else Rollback.
    Error End() const;
    [[nodiscard]] EndGuard EndOnExit() const { return EndGuard(*this); }

private:
    std::shared_ptr<Pool> db_;
    std::shared_ptr<Tx> tx_;
    int dbType_ = 0;
};

// A DB of the pool (kind 1) or of a transaction (kind 2); a null handle raises.
DB New(std::shared_ptr<Pool> pool);
DB New(std::shared_ptr<Tx> tx);

}  // namespace vesk::xsql
