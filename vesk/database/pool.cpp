#include "vesk/database/pool.h"

#include "vesk/database/conn.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace vesk::xsql {

const char* const ErrTxDone = "The transaction has already been committed or rolled back";
const char* const ErrTooManyConns = "Too many open database connections";

namespace {

const char* const errPoolClosed = "The database pool is closed";

}  // namespace

Pool::Pool(Key, ConnSettings settings)
    : settings_(std::move(settings)), maxIdle_(settings_.maxIdleConns), maxOpen_(settings_.maxOpenConns) {}

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view connString) {
    auto [settings, err] = ParseConnString(connString);
    if (err) return {nullptr, err};
    return {Open(std::move(settings)), {}};
}

std::shared_ptr<Pool> Pool::Open(ConnSettings settings) {
    return std::make_shared<Pool>(Key{}, std::move(settings));
}

void Pool::SetConnMaxLifetime(Clock::duration lifetime) {
    std::lock_guard lock(mutex_);
    lifetime_ = lifetime;
}

void Pool::SetMaxIdleConns(size_t count) {
    std::lock_guard lock(mutex_);
    maxIdle_ = count;
    while (idle_.size() > maxIdle_) idle_.pop_front();
}

void Pool::SetMaxOpenConns(size_t count) {
    {
        std::lock_guard lock(mutex_);
        maxOpen_ = count;
    }
    placeFreed_.notify_all();
}

Error Pool::Close() {
    std::deque<std::unique_ptr<detail::Conn>> closing;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        closing.swap(idle_);
    }
    return {};
}

size_t Pool::IdleConnections() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

size_t Pool::ConnectionsMade() {
    std::lock_guard lock(mutex_);
    return made_;
}

bool Pool::expired(const detail::Conn& conn) const {
    return lifetime_.count() > 0 && Clock::current().now() - conn.created() >= lifetime_;
}

Result<std::unique_ptr<detail::Conn>> Pool::take(bool fresh) {
    std::deque<std::unique_ptr<detail::Conn>> dropped;  // closed outside the lock
    {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + settings_.maxOpenWait;
        for (;;) {
            if (closed_) return {nullptr, fail(errPoolClosed)};
            while (!fresh && !idle_.empty()) {
                std::unique_ptr<detail::Conn> conn = std::move(idle_.back());
                idle_.pop_back();
                if (!expired(*conn) && conn->idleAlive()) return {std::move(conn), {}};
                dropped.push_back(std::move(conn));
            }
            if (!dropped.empty()) {  // their places come free once closed
                lock.unlock();
                dropped.clear();
                lock.lock();
                continue;
            }
            // An idle connection takes a place too: with every place idle, the
            // oldest goes to make room for a fresh one.
            if (fresh && maxOpen_ > 0 && *open_ >= maxOpen_ && !idle_.empty()) {
                dropped.push_back(std::move(idle_.front()));
                idle_.pop_front();
                continue;
            }
            // Places are taken only under the lock; connections closing elsewhere only free them.
            if (maxOpen_ == 0 || *open_ < maxOpen_) {
                ++*open_;  // held for the connection being made
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return {nullptr, fail(ErrTooManyConns)};
            // A connection closed outside the pool (a failed one) frees a place
            // without a signal: look again now and then.
            placeFreed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
    }
    auto [conn, err] = detail::Conn::Dial(settings_);
    std::lock_guard lock(mutex_);
    --*open_;  // the place held passes to the connection, which counts itself out when closed
    if (err) {
        placeFreed_.notify_one();
        return {nullptr, err};
    }
    conn->countIn(open_);
    ++made_;
    return {std::move(conn), {}};
}

void Pool::giveBack(std::unique_ptr<detail::Conn> conn) {
    {
        std::lock_guard lock(mutex_);
        if (conn && !conn->broken() && !closed_ && idle_.size() < maxIdle_ && !expired(*conn)) {
            idle_.push_back(std::move(conn));
        }
    }
    conn.reset();  // closed, when not kept, before a waiter looks
    placeFreed_.notify_one();
}

// Runs `run` on a pooled connection; when the connection turns out lost, once
// more on a fresh one, but only where the statement cannot have run or only reads.
template <class F>
auto Pool::withRetry(std::string_view sql, F run) -> decltype(run(std::declval<detail::Conn&>())) {
    for (int attempt = 0;; ++attempt) {
        auto [conn, err] = take(attempt > 0);
        if (err) return {{}, err};
        auto result = run(*conn);
        const bool again = conn->lost() && (!conn->sent() || ReadsOnly(sql));
        giveBack(std::move(conn));
        if (!result.err || !again || attempt > 0) return result;
    }
}

Result<std::shared_ptr<const ResultSet>> Pool::Query(std::string_view sql, const Arguments& args) {
    return withRetry(sql, [&](detail::Conn& c) { return c.Query(sql, args); });
}

Result<ExecResult> Pool::Exec(std::string_view sql, const Arguments& args) {
    return withRetry(sql, [&](detail::Conn& c) { return c.Exec(sql, args); });
}

Result<std::shared_ptr<Tx>> Pool::Begin() {
    for (int attempt = 0;; ++attempt) {
        auto [conn, err] = take(attempt > 0);
        if (err) return {nullptr, err};
        Error started = conn->Exec("START TRANSACTION", {}).err;
        if (!started) return {std::make_shared<Tx>(shared_from_this(), std::move(conn)), {}};
        const bool lost = conn->lost();
        giveBack(std::move(conn));
        if (!lost || attempt > 0) return {nullptr, started};
    }
}

bool ReadsOnly(std::string_view sql) {
    size_t i = 0;
    for (;;) {
        while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
        if (sql.substr(i, 2) == "/*") {
            const size_t end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
        } else if (sql.substr(i, 1) == "#" || sql.substr(i, 3) == "-- ") {
            const size_t end = sql.find('\n', i);
            if (end == std::string_view::npos) return false;
            i = end + 1;
        } else {
            break;
        }
    }
    size_t end = i;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string word = lower(sql.substr(i, end - i));
    if (word != "select" && word != "show" && word != "describe" && word != "desc" && word != "explain") return false;
    // SELECT ... INTO writes a file or variables.
    const std::string rest = lower(sql.substr(end));
    for (size_t at = rest.find("into"); at != std::string::npos; at = rest.find("into", at + 1)) {
        const bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(rest[at - 1])) || rest[at - 1] == '_');
        const size_t after = at + 4;
        const bool behind =
            after >= rest.size() || !(std::isalnum(static_cast<unsigned char>(rest[after])) || rest[after] == '_');
        if (before && behind) return false;
    }
    return true;
}

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Conn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::~Tx() {
    if (conn_) finish(false);
}

Result<std::shared_ptr<const ResultSet>> Tx::Query(std::string_view sql, const Arguments& args) {
    std::lock_guard lock(mutex_);
    if (!conn_) return {nullptr, fail(ErrTxDone)};
    return conn_->Query(sql, args);
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Arguments& args) {
    std::lock_guard lock(mutex_);
    if (!conn_) return {{}, fail(ErrTxDone)};
    return conn_->Exec(sql, args);
}

Error Tx::Commit() {
    std::lock_guard lock(mutex_);
    return finish(true);
}

Error Tx::Rollback() {
    std::lock_guard lock(mutex_);
    return finish(false);
}

bool Tx::Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool Tx::Open() {
    std::lock_guard lock(mutex_);
    return conn_ != nullptr;
}

// Ends the transaction either way. After a failure the connection is closed
// (which rolls back what is left) so that it never returns mid-transaction.
Error Tx::finish(bool commit) {
    if (!conn_) return fail(ErrTxDone);
    Error err = commit ? conn_->Commit() : conn_->Rollback();
    if (err) {
        conn_.reset();  // its state is unknown: never hand it out again
        return err;
    }
    ended_ = true;
    pool_->giveBack(std::move(conn_));
    return {};
}

}  // namespace vesk::xsql
