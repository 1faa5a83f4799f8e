/*
 * Runs SQL over one MySQL connection and turns its results into Values. A statement without
 * arguments goes out as text, one with arguments is prepared, cached and run through the binary
 * protocol; both plan their columns with the same code, so that a column reads alike either way.
 * Both fill an Outcome, from which Query takes the rows and Exec the counts. Failures leave their
 * mark in shared flags: broken_ makes run() refuse further statements, while lost_ and sent_ tell
 * whether the connection went away and whether the statement may have reached the server.
 */
#include "vesk/database/conn.h"

#include <errmsg.h>
#include <fmt/printf.h>
#include <mysqld_error.h>
#include <poll.h>

#include <charconv>
#include <mutex>

namespace vesk::xsql::detail {

namespace {

// How a result column is read: its kind, and the form its value arrives in.
enum class Source { Int, UInt, Double, Float, DecimalText, DateTime, Text };

// kind is what the caller sees in the ResultSet; source picks the buffer and the parser used here.
struct Plan {
    int kind;
    Source source;
};

// DECIMAL of scale 0 (what sum() of integers gives) reads as an integer, other
// DECIMAL and the floating types as floating numbers, DATE, DATETIME and
// TIMESTAMP as times, everything else as text. A FLOAT arrives as the server's
// text of it in both protocols, so that both read the same digits.
Plan planOf(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
            // The flag decides the range: 18446744073709551615 fits only the unsigned form.
            return {colTypeNumeric, (f.flags & UNSIGNED_FLAG) != 0 ? Source::UInt : Source::Int};
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            // Only the kind depends on the scale. The value stays a string of the server's digits,
            // so a sum of 42 is numeric with the text "42", and 1.10 keeps its last zero.
            return {f.decimals == 0 ? colTypeNumeric : colTypeFloat, Source::DecimalText};
        case MYSQL_TYPE_FLOAT:
            return {colTypeFloat, Source::Float};
        case MYSQL_TYPE_DOUBLE:
            return {colTypeFloat, Source::Double};
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2:
            return {colTypeTime, Source::DateTime};
        default:
            return {colTypeString, Source::Text};
    }
}

// A null rows means the result is only drained; the plans are still made, because the binary
// protocol binds its buffers by them.
std::vector<Plan> planResult(MYSQL_RES* meta, ResultSet* rows) {
    std::vector<Plan> plans;
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
        plans.push_back(planOf(fields[i]));
        if (rows != nullptr) {
            rows->names.emplace_back(fields[i].name, fields[i].name_length);
            rows->kinds.push_back(plans.back().kind);
        }
    }
    return plans;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.ffffff]" of the text protocol.
std::optional<Civil> parseDateTime(std::string_view s) {
    auto num = [&](size_t pos, size_t width) -> std::optional<unsigned> {
        // Checked before any digit is read, so a short text gives nullopt instead of a read past
        // its end.
        if (pos + width > s.size()) return std::nullopt;
        unsigned v = 0;
        for (size_t i = pos; i < pos + width; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return v;
    };
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
    if (!y || !mo || !d) return std::nullopt;
    Civil c{static_cast<int>(*y), *mo, *d};
    if (s.size() == 10) return c;
    // Characters after the 19th are ignored: "2024-05-06 07:08:09.250" gives 07:08:09.
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!h || !mi || !se) return std::nullopt;
    c.hour = *h;
    c.minute = *mi;
    c.second = *se;
    return c;
}

Value textValue(const Plan& p, const char* data, unsigned long length, bool utc) {
    // A null pointer is SQL NULL; an empty string arrives as a valid pointer with length 0 and
    // stays a string.
    if (data == nullptr) return Value();
    const std::string_view s(data, length);
    switch (p.source) {
        case Source::Int:
            if (auto v = ParseInt64(s)) return Value(*v);
            break;
        case Source::UInt: {
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            // The number must fill the whole text: "12x" stops early and falls through to the
            // string below.
            if (ec == std::errc() && end == s.data() + s.size()) return Value(v);
            break;
        }
        case Source::Double:
        case Source::Float:
            if (auto v = ParseFloat(s)) return Value(*v);
            break;
        case Source::DateTime:
            if (auto c = parseDateTime(s)) return Value(FromCivil(*c, utc));
            break;
        default:
            break;
    }
    // Text that does not parse as planned is handed on as it came, so a column of numeric kind can
    // still hold a string.
    return Value(std::string(s));
}

// One result column's buffers for the binary protocol.
struct Cell {
    int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    // The first room for a text column; longer values are fetched again at their full length in
    // runPrepared.
    std::string text = std::string(256, '\0');
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
};

// Stores addresses inside c, its text buffer included, so c must neither move nor have its text
// resized until the last fetch.
void bindCell(const Plan& p, Cell& c, MYSQL_BIND& b) {
    b = MYSQL_BIND{};
    b.is_null = &c.isNull;
    b.error = &c.error;
    b.length = &c.length;
    switch (p.source) {
        case Source::Int:
        case Source::UInt:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &c.i;
            // An unsigned value lands in the signed field bit for bit: 18446744073709551615 is
            // held as -1 and cast back in binaryValue.
            b.is_unsigned = p.source == Source::UInt;
            break;
        case Source::Double:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &c.d;
            break;
        case Source::DateTime:
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &c.t;
            b.buffer_length = sizeof c.t;
            break;
        default:
            // DecimalText, Float and Text share this branch; the client library delivers the value
            // as characters.
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = c.text.data();
            b.buffer_length = c.text.size();
            break;
    }
}

Value binaryValue(const Plan& p, const Cell& c, bool utc) {
    if (c.isNull) return Value();
    switch (p.source) {
        case Source::Int:
            return Value(c.i);
        case Source::UInt:
            return Value(static_cast<uint64_t>(c.i));
        case Source::Double:
            return Value(c.d);
        case Source::DateTime:
            // The fraction in second_part is left out, just as parseDateTime drops it, so both
            // protocols give the same time.
            return Value(FromCivil(Civil{static_cast<int>(c.t.year), c.t.month, c.t.day, c.t.hour, c.t.minute,
                                         c.t.second},
                                   utc));
        default:  // bound as text: read like the text protocol's value
            // c.length is the value's full length and can exceed the buffer, so it is cut to what
            // the buffer holds.
            return textValue(p, c.text.data(), std::min<unsigned long>(c.length, c.text.size()), utc);
    }
}

// The arguments' buffers for the binary protocol.
struct Param {
    int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    unsigned long length = 0;
};

// Numbers and times are copied into p, but a string is bound where it lies. Both p and the Value
// must therefore stay in place until the statement has been executed.
void bindParam(const Value& v, Param& p, MYSQL_BIND& b, bool utc) {
    b = MYSQL_BIND{};
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
                p.i = static_cast<int64_t>(x);
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &p.i;
                // Tells the server how to read the 64 bits, since p.i is signed for both types.
                b.is_unsigned = std::is_same_v<T, uint64_t>;
            } else if constexpr (std::is_same_v<T, double>) {
                p.d = x;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &p.d;
            } else if constexpr (std::is_same_v<T, std::string>) {
                p.length = x.size();
                b.buffer_type = MYSQL_TYPE_STRING;
                // The library's buffer field is not const, but a parameter's buffer is only read.
                b.buffer = const_cast<char*>(x.data());
                b.buffer_length = x.size();
                b.length = &p.length;
            } else {
                // Uses the same utc setting as reading does, so a time is written and read back by
                // one rule.
                const Civil c = ToCivil(x, utc);
                p.t = MYSQL_TIME{};
                p.t.year = static_cast<unsigned>(c.year);
                p.t.month = c.month;
                p.t.day = c.day;
                p.t.hour = c.hour;
                p.t.minute = c.minute;
                p.t.second = c.second;
                p.t.time_type = MYSQL_TIMESTAMP_DATETIME;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &p.t;
                b.buffer_length = sizeof p.t;
            }
        },
        v.data());
}

struct ResCloser {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

// The last two codes come from the server and lie outside the client range, so isClientCode alone
// would miss them.
bool isLostCode(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
           code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN;
}

bool isClientCode(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

// mysql_library_init is not thread-safe, and mysql_init would call it implicitly; the flag lets
// one thread do it while others wait.
std::once_flag libraryInit;

}  // namespace

// Collects what one statement gives, over however many results it returns.
struct Conn::Outcome {
    bool wantRows = false;
    std::shared_ptr<ResultSet> rows;
    ExecResult exec;
    bool haveStatus = false;

    void status(my_ulonglong affected, my_ulonglong insertId) {
        // The first result without columns sets the counts: if 3 rows and then 0 are reported,
        // RowsAffected stays 3.
        if (haveStatus) return;
        exec.RowsAffected = static_cast<int64_t>(affected);
        exec.LastInsertId = static_cast<int64_t>(insertId);
        haveStatus = true;
    }
    // The first result with columns is the one kept; later ones are drained.
    ResultSet* keep() {
        // Null tells the caller to read the result and throw it away, either because no rows were
        // asked for or because one result is already kept.
        if (!wantRows || rows) return nullptr;
        rows = std::make_shared<ResultSet>();
        return rows.get();
    }
};

Conn::Conn(Key, MYSQL* m, bool utc) : m_(m), utc_(utc), created_(Clock::current().now()) {}

Conn::~Conn() {
    // The index holds iterators into stmts_, so it is emptied first.
    stmtIndex_.clear();
    stmts_.clear();  // the statements go before their connection
    mysql_close(m_);
    if (open_) --*open_;
}

// Moves this connection from its old counter to the new one; a null pointer just takes it out of
// the count. The destructor gives back the one added here, and the shared pointer keeps the
// counter alive until then.
void Conn::countIn(std::shared_ptr<std::atomic<size_t>> open) {
    if (open_) --*open_;
    open_ = std::move(open);
    if (open_) ++*open_;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const ConnSettings& s) {
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return {nullptr, fail("Can't make a database connection: out of memory")};
    // From here conn owns m, so the failed connect below closes the handle by returning.
    auto conn = std::make_unique<Conn>(Key{}, m, s.utc);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
    const unsigned timeout = 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Zero turns LOAD DATA LOCAL off, so the server cannot ask for files from this machine.
    const my_bool noLocalFiles = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    // Set outright because the library otherwise takes the host name "localhost" to mean the Unix
    // socket, even when a port is given.
    const unsigned protocol = s.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    const char* db = s.database.empty() ? nullptr : s.database.c_str();
    // The flags let a procedure return several results. CLIENT_MULTI_STATEMENTS is not among them,
    // so one text can carry only one statement.
    if (mysql_real_connect(m, s.unixSocket ? nullptr : s.host.c_str(), s.user.c_str(), s.password.c_str(), db,
                           s.unixSocket ? 0 : s.port, s.unixSocket ? s.socket.c_str() : nullptr,
                           CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS) == nullptr) {
        return {nullptr, fail(fmt::sprintf("Error %d (%s): %s", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)))};
    }
    return {std::move(conn), {}};
}

Error Conn::failure(unsigned code, const char* sqlstate, const char* message) {
    // A kept statement whose columns changed meanwhile (a table altered) leaves
    // its rows unread: the connection is out of step, and only a fresh one,
    // preparing the text anew, can serve the statement.
    lost_ = isLostCode(code) || code == CR_NEW_STMT_METADATA;
    // An error from the client library leaves the exchange with the server in doubt. A plain
    // server error does not: a duplicate key, 1062 with state 23000, returns BadValue and the
    // connection stays usable.
    if (lost_ || isClientCode(code)) broken_ = true;
    // A value out of range or a broken key fails again whenever it is sent;
    // a caller that retries after an outage must tell it apart.
    const std::string_view state(sqlstate);
    // SQLSTATE class 22 covers bad data, class 23 violated constraints.
    const bool badValue = state.starts_with("22") || state.starts_with("23");
    return fail(badValue ? ErrKind::BadValue : ErrKind::Other,
                fmt::sprintf("Error %d (%s): %s", code, sqlstate, message));
}

// Meant for a connection between statements, when the server has nothing to say. Data waiting to
// be read then means a farewell message or a closed socket, so only a poll that finds nothing
// counts as alive. It sends nothing and does not wait, so a server that vanished silently goes
// unnoticed.
bool Conn::idleAlive() const {
    const my_socket fd = mysql_get_socket(m_);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

Result<std::shared_ptr<const ResultSet>> Conn::Query(std::string_view sql, const Arguments& args) {
    Outcome out;
    out.wantRows = true;
    if (Error err = run(sql, args, out)) return {nullptr, err};
    if (!out.rows) out.rows = std::make_shared<ResultSet>();  // a statement without rows reads as no rows
    return {std::move(out.rows), {}};
}

Result<ExecResult> Conn::Exec(std::string_view sql, const Arguments& args) {
    // wantRows stays false, so rows are drained, and a statement that reports no counts returns
    // the defaults of ExecResult.
    Outcome out;
    if (Error err = run(sql, args, out)) return {{}, err};
    return {out.exec, {}};
}

Error Conn::Commit() {
    // Goes through failure() so that a connection lost during the commit is marked broken as well.
    if (mysql_commit(m_) != 0) return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    return {};
}

Error Conn::Rollback() {
    if (mysql_rollback(m_) != 0) return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    return {};
}

Error Conn::run(std::string_view sql, const Arguments& args, Outcome& out) {
    // Both are cleared before the broken_ test, so a refused statement reads as neither lost nor
    // sent.
    lost_ = false;
    sent_ = false;
    if (broken_) return fail("The database connection is broken");
    return args.empty() ? runText(sql, out) : runPrepared(sql, args, out);
}

Error Conn::runText(std::string_view sql, Outcome& out) {
    // Sent and read apart, so that a connection that fails the sending is
    // known not to have run the statement.
    if (mysql_send_query(m_, sql.data(), sql.size()) != 0) {
        return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    }
    // Set before the reply is read: from here on a failure no longer proves that the statement did
    // not run.
    sent_ = true;
    if (mysql_read_query_result(m_) != 0) {
        return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
    }
    for (bool first = true;; first = false) {
        // Takes the whole result into memory, so a result that is not kept needs no row loop and
        // the next one can follow at once.
        ResPtr res(mysql_store_result(m_));
        if (res) {
            if (ResultSet* keep = out.keep()) {
                const std::vector<Plan> plans = planResult(res.get(), keep);
                while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
                    // The lengths belong to the current row and are needed because a value may
                    // contain zero bytes.
                    const unsigned long* lengths = mysql_fetch_lengths(res.get());
                    std::vector<Value>& values = keep->rows.emplace_back();
                    values.reserve(plans.size());
                    for (size_t i = 0; i < plans.size(); ++i) {
                        values.push_back(textValue(plans[i], row[i], lengths[i], utc_));
                    }
                }
            }
        } else if (mysql_field_count(m_) != 0) {
            if (!first) broken_ = true;  // a half-read series of results leaves the connection unusable
            return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
        } else {
            out.status(mysql_affected_rows(m_), mysql_insert_id(m_));
        }
        const int more = mysql_next_result(m_);
        // -1 means no further result, 0 that another is ready, and a positive number an error.
        if (more == -1) return {};
        if (more > 0) {
            broken_ = true;
            return failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
        }
    }
}

// Keeps the statements in order of use, the latest at the front. The pointer returned stays owned
// by the cache and is valid until the statement is evicted or forgotten.
Result<MYSQL_STMT*> Conn::prepared(std::string_view sql) {
    if (auto it = stmtIndex_.find(sql); it != stmtIndex_.end()) {
        // splice moves the node without invalidating its iterator, so the index entry stays right.
        stmts_.splice(stmts_.begin(), stmts_, it->second);
        return {it->second->stmt.get(), {}};
    }
    std::unique_ptr<MYSQL_STMT, StmtClose> st(mysql_stmt_init(m_));
    if (!st) return {nullptr, failure(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_))};
    MYSQL_STMT* s = st.get();
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
        return {nullptr, failure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s))};
    }
    // Makes room only after the prepare has succeeded, so a faulty text pushes nothing out of the
    // cache.
    if (stmts_.size() >= maxCachedStatements) {
        // The index entry goes first, because its key is looked up by the text in the node about
        // to be removed.
        stmtIndex_.erase(stmts_.back().sql);
        stmts_.pop_back();
    }
    stmts_.push_front(Cached{std::string(sql), std::move(st)});
    // Keyed by the text stored in the list, since the caller's view may not outlive this call.
    stmtIndex_.emplace(stmts_.front().sql, stmts_.begin());
    return {s, {}};
}

void Conn::forget(std::string_view sql) {
    auto it = stmtIndex_.find(sql);
    if (it == stmtIndex_.end()) return;
    const auto node = it->second;
    // The iterator was copied out above, because erasing the index entry destroys the one it
    // holds.
    stmtIndex_.erase(it);
    stmts_.erase(node);
}

Error Conn::runPrepared(std::string_view sql, const Arguments& args, Outcome& out) {
    const Result<MYSQL_STMT*> prep = prepared(sql);
    if (prep.err) return prep.err;
    MYSQL_STMT* s = prep.value;
    // A statement that failed is not trusted again: its state on the server
    // and in the client is unknown.
    auto stmtFailure = [&] {
        // The error is read before forget() closes the statement it belongs to.
        Error err = failure(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
        forget(sql);
        return err;
    };

    const unsigned long wanted = mysql_stmt_param_count(s);
    // Nothing has been sent yet, so a wrong count leaves the statement cached and the connection
    // usable.
    if (wanted != args.size()) {
        return fail(fmt::sprintf("The statement takes %d arguments, %d given", wanted, args.size()));
    }
    // Sized once and never grown, because the binds hold addresses inside these elements.
    std::vector<Param> params(args.size());
    std::vector<MYSQL_BIND> paramBinds(args.size());
    for (size_t i = 0; i < args.size(); ++i) bindParam(args[i], params[i], paramBinds[i], utc_);
    if (mysql_stmt_bind_param(s, paramBinds.data()) != 0) return stmtFailure();
    // Set before the call, since executing sends and waits in one step and a failure cannot tell
    // which part went wrong.
    sent_ = true;
    if (mysql_stmt_execute(s) != 0) return stmtFailure();

    for (;;) {
        ResPtr meta(mysql_stmt_result_metadata(s));
        if (meta) {
            // May be null; the rows must then still be fetched to the end before the next result
            // can be reached.
            ResultSet* keep = out.keep();
            const std::vector<Plan> plans = planResult(meta.get(), keep);
            std::vector<Cell> cells(plans.size());
            std::vector<MYSQL_BIND> binds(plans.size());
            for (size_t i = 0; i < plans.size(); ++i) bindCell(plans[i], cells[i], binds[i]);
            if (mysql_stmt_bind_result(s, binds.data()) != 0) return stmtFailure();
            for (;;) {
                const int rc = mysql_stmt_fetch(s);
                if (rc == MYSQL_NO_DATA) break;
                // The remaining rows were not read, so the connection cannot be used for another
                // statement.
                if (rc == 1) {
                    broken_ = true;
                    return stmtFailure();
                }
                if (keep == nullptr) continue;
                std::vector<Value>& values = keep->rows.emplace_back();
                values.reserve(plans.size());
                for (size_t i = 0; i < plans.size(); ++i) {
                    // rc covers the whole row, so the cell's own flag finds the column that was
                    // cut. Only string buffers qualify, as more room would not help a number.
                    if (rc == MYSQL_DATA_TRUNCATED && cells[i].error && !cells[i].isNull &&
                        binds[i].buffer_type == MYSQL_TYPE_STRING) {
                        // Longer than the buffer: read the whole value on its own.
                        std::string whole(cells[i].length, '\0');
                        // A copy of the bind, so the cell's own buffer stays bound for the next
                        // row while whole goes away.
                        MYSQL_BIND b = binds[i];
                        b.buffer = whole.data();
                        b.buffer_length = whole.size();
                        // Offset 0 reads from the start again: a text of 300 bytes, cut at 256 by
                        // the fetch, is now read in full.
                        if (mysql_stmt_fetch_column(s, &b, static_cast<unsigned>(i), 0) != 0) return stmtFailure();
                        values.push_back(textValue(plans[i], whole.data(), whole.size(), utc_));
                    } else {
                        values.push_back(binaryValue(plans[i], cells[i], utc_));
                    }
                }
            }
        } else {
            out.status(mysql_stmt_affected_rows(s), mysql_stmt_insert_id(s));
        }
        // Returns the same codes as mysql_next_result. A further result may have other columns, so
        // the loop plans and binds afresh.
        const int more = mysql_stmt_next_result(s);
        if (more == -1) return {};
        if (more > 0) {
            broken_ = true;
            return stmtFailure();
        }
    }
}

}  // namespace vesk::xsql::detail
