/*
 * Routes a DB handle's calls to the transaction or the pool it holds, and converts result columns
 * into the caller's variables. A statement goes to the transaction when there is one, else to the
 * pool; a DB with neither answers with an error. Query yields the Records; QueryCol and QueryRow
 * build on it by stepping to the first row and detaching, and Row::Scan then passes each column to
 * a scanColumn overload. Failures come back as Error values, except that building a DB from a null
 * handle throws.
 */
#include "vesk/database/xsql.h"

#include <fmt/printf.h>

namespace vesk::xsql {

const char* const ErrUnknownInterface = "Can't recognized the database interface";
const char* const ErrNotTransaction = "It is not a transaction interface";
const char* const ErrNoRows = "No rows in result set";

namespace {

Error nullError() { return fail("Can't scan NULL into a variable that can't hold it"); }

// The value itself stays out of the text: it may be anything a table holds.
Error notNumber() { return fail("Can't read the column's text as a number"); }

}  // namespace

Error rangeError() { return fail("The value is out of the variable's range"); }

Error scanColumn(const column& c, std::string& out) {
    if (!c.isValid()) return nullError();
    out = c.get();
    return {};
}

Error scanColumn(const column& c, int64_t& out) {
    if (!c.isValid()) return nullError();
    if (c.kind() == colTypeString) {
        // The whole text must be an integer: "12.5" is refused, not cut to 12, and `out` then
        // keeps its old value.
        auto v = ParseInt64(c.get());
        if (!v) return notNumber();
        out = *v;
        return {};
    }
    out = c.getInt64();
    return {};
}

Error scanColumn(const column& c, uint64_t& out) {
    if (!c.isValid()) return nullError();
    if (c.kind() == colTypeString) {
        auto v = ParseInt64(c.get());
        if (!v) return notNumber();
        // The text is parsed as signed, so "-1" is refused here instead of wrapping to 2^64-1, and
        // text above 2^63-1 has already failed as not a number.
        if (*v < 0) return rangeError();
        out = static_cast<uint64_t>(*v);
        return {};
    }
    // A numeric slot holds an unsigned value's bits as they came.
    out = static_cast<uint64_t>(c.getInt64());
    return {};
}

Error scanColumn(const column& c, double& out) {
    if (!c.isValid()) return nullError();
    if (c.kind() == colTypeString) {
        auto v = ParseFloat(c.get());
        if (!v) return notNumber();
        out = *v;
        return {};
    }
    out = c.getFloat();
    return {};
}

Error scanColumn(const column& c, bool& out) {
    int64_t v = 0;
    // Going through the int64_t overload makes NULL and non-numeric text fail as they do there; a
    // nonzero number such as -1 or 2 reads as true.
    if (Error err = scanColumn(c, v)) return err;
    out = v != 0;
    return {};
}

Error scanColumn(const column& c, TimePoint& out) {
    if (!c.isValid()) return nullError();
    if (c.kind() == colTypeString) {
        auto t = ParseTime(c.get());
        if (!t) return fail("Can't read the column's text as a time");
        out = *t;
        return {};
    }
    out = c.getTime();
    return {};
}

Error scanColumn(const column& c, NullTime& out) {
    // NULL is settled first because the TimePoint overload used below refuses it.
    if (!c.isValid()) {
        out = NullTime{};
        return {};
    }
    TimePoint t;
    if (Error err = scanColumn(c, t)) return err;
    out = NullTime{t, true};
    return {};
}

Error scanColumn(const column& c, Value& out) {
    out = c.getValue();
    return {};
}

Error Row::check(size_t targets) const {
    // The order matters: a failed query also has `found_` false, so its own error must be returned
    // before ErrNoRows, and columns are counted only for a row that exists.
    if (err_) return err_;
    if (!found_) return fail(ErrKind::NoRows, ErrNoRows);
    if (targets != rec_.Columns()) {
        return fail(fmt::sprintf("The row has %d columns, %d variables given", rec_.Columns(), targets));
    }
    return {};
}

EndGuard::EndGuard(const DB& db) : tx_(db.TxHandle()) {}

EndGuard::~EndGuard() {
    // After a Commit the transaction is no longer open and nothing happens. A destructor has no
    // caller to report to, so the rollback's error is dropped.
    if (tx_ && tx_->Open()) tx_->Rollback();
}

DB::DB(std::shared_ptr<Pool> pool) : db_(std::move(pool)), dbType_(dbTypeGeneral) {
    if (!db_) throw Failure(fail(ErrUnknownInterface));
}

DB::DB(std::shared_ptr<Tx> tx) : tx_(std::move(tx)), dbType_(dbTypeTransaction) {
    if (!tx_) throw Failure(fail(ErrUnknownInterface));
}

DB New(std::shared_ptr<Pool> pool) { return DB(std::move(pool)); }
DB New(std::shared_ptr<Tx> tx) { return DB(std::move(tx)); }

bool DB::Ended() const { return tx_ && tx_->Ended(); }

Result<Records> DB::Query(std::string_view sql, const Arguments& args) const {
    Result<std::shared_ptr<const ResultSet>> r;
    if (tx_) {
        r = tx_->Query(sql, args);
    } else if (db_) {
        r = db_->Query(sql, args);
    } else {
        return {Records(), fail(ErrUnknownInterface)};
    }
    if (r.err) return {Records(), r.err};
    return {NewRecords(std::move(r.value)), {}};
}

Result<Records> DB::QueryCol(std::string_view sql, const Arguments& args) const {
    auto [rows, err] = Query(sql, args);
    if (err) return {Records(), err};
    // The outcome of Next is ignored on purpose: an empty result is not an error here, and its
    // columns read as NULLs.
    rows.Next();
    rows.detach();
    return {std::move(rows), {}};
}

Row DB::QueryRow(std::string_view sql, const Arguments& args) const {
    auto [rows, err] = Query(sql, args);
    if (err) return Row(Records(), false, err);
    // Kept apart from the Records so that Scan can tell a missing row from a row of NULLs.
    const bool found = rows.Next();
    rows.detach();
    return Row(std::move(rows), found, {});
}

Result<ExecResult> DB::Exec(std::string_view sql, const Arguments& args) const {
    if (tx_) return tx_->Exec(sql, args);
    if (db_) return db_->Exec(sql, args);
    return {{}, fail(ErrUnknownInterface)};
}

Error DB::Close() const {
    if (db_) return db_->Close();
    return {};
}

Result<DB> DB::Begin() const {
    if (tx_) return {*this, {}};
    if (!db_) return {DB(), fail(ErrUnknownInterface)};
    auto [tx, err] = db_->Begin();
    if (err) return {DB(), err};
    return {DB(std::move(tx)), {}};
}

Error DB::Commit() const {
    if (!tx_) return fail(ErrNotTransaction);
    return tx_->Commit();
}

Error DB::Rollback() const {
    if (!tx_) return fail(ErrNotTransaction);
    return tx_->Rollback();
}

Error DB::End() const {
    if (!tx_) return fail(ErrNotTransaction);
    // Returning early lets End follow a Commit without reporting the finished transaction as an
    // error.
    if (tx_->Ended() || !tx_->Open()) return {};
    return tx_->Rollback();
}

}  // namespace vesk::xsql
