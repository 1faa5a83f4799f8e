/*
 * Mirrors a MySQL table of settings in memory, loading it whole and writing it back whole. Public
 * methods work under sync_, and the helpers whose names end in Locked expect it to be held
 * already; the mutex is not recursive, so code running under it must not call a public method.
 * props_ holds the current values, stored_ what the table held at the last load or write, and
 * modified_ says whether a flush has work to do. A failing statement goes to raise, which reports
 * it and throws, so the steps after it do not run.
 */
#include "vesk/props/props.h"

#include <fmt/printf.h>

#include <iostream>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/utf8.h"
#include "vesk/database/mysqlx.h"

namespace vesk::props {

namespace {

const char* const tableName = "global_props";

// Both texts are among those parseBool accepts, so a value set as bool reads back the same.
std::string boolText(bool value) { return value ? "true" : "false"; }

// The match is exact, with no trimming and only the listed spellings: "tRUE" or " true" gives
// nullopt, which BoolEx turns into the caller's default.
std::optional<bool> parseBool(std::string_view text) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) return true;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<Props> New(xsql::DB db) {
    // A DB that is neither a pool nor a transaction is refused before a store exists, so this
    // failure is thrown without the report that raise prints.
    if (db.Type() != xsql::dbTypeGeneral && db.Type() != xsql::dbTypeTransaction) {
        throw vesk::Failure(fail(xsql::ErrUnknownInterface));
    }
    auto props = std::make_shared<Props>(std::move(db));
    props->Reload();
    return props;
}

// The error's text, twice, each line headed by the date and time, then raised.
void Props::raise(const Error& err) {
    const std::tm tm = localTime(Clock::current().now());
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 print as 2026/01.
    const std::string line = fmt::sprintf("%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, err.text());
    std::cerr << line << line << std::flush;
    throw vesk::Failure(err);
}

Props& Props::Reload() {
    std::lock_guard lock(sync_);
    reloadLocked();
    return *this;
}

void Props::reloadLocked() {
    // A store made without a database stops here, before its memory copy is touched.
    if (db_.Type() == 0) raise(fail("Can't be called Reload() before calling Load()"));
    props_.clear();
    // InnoDB matters: writeLocked relies on a transaction that can be rolled back. A table that
    // already exists keeps its own columns, which is why their limits are read from the database
    // below.
    auto [created, err] = mysqlx::CheckExistsTableEx(
        db_, tableName, "engine=InnoDB default charset=utf8",
        {"name varchar(80) not null", "value varchar(80) not null", "primary key(name)"});
    if (err) raise(err);
    auto [rows, err2] = db_.Query("select name, value from global_props");
    if (err2) raise(err2);
    while (rows.Next()) props_[rows.String("name")] = rows.String("value");
    stored_ = props_;
    modified_ = false;
    // The limits are read once per store; if a column is altered later, this object goes on using
    // the old ones.
    if (!valueColumn_) loadColumnsLocked();
}

void Props::loadColumnsLocked() {
    auto [rows, err] = db_.Query(
        "select column_name, character_maximum_length, character_set_name from information_schema.columns "
        "where table_schema = database() and table_name = ?",
        tableName);
    if (err) raise(err);
    std::optional<Column> name, value;
    while (rows.Next()) {
        const std::string charset = rows.StringAt(2);
        // Both names stand for MySQL's 3-byte character set; with utf8mb4 this is false and all
        // characters pass.
        const Column c{rows.Int64At(1), charset == "utf8" || charset == "utf8mb3"};
        const std::string column = rows.StringAt(0);
        if (column == "name") name = c;
        if (column == "value") value = c;
    }
    nameColumn_ = name;
    valueColumn_ = value;
}

// The length is counted in characters, as varchar does, not in bytes: 80 characters of three bytes
// fit varchar(80) although they take 240 bytes. "box " plus an emoji has only 5, but the emoji
// lies above 0xFFFF and is refused when bmpOnly is set.
bool Props::fitsColumn(const std::optional<Column>& column, std::string_view text) {
    if (!column) return true;  // unknown: the database judges
    if (!utf8::valid(text)) return false;
    int64_t chars = 0;
    bool bmp = true;
    utf8::forEach(text, [&](char32_t c) {
        ++chars;
        if (c > 0xFFFF) bmp = false;
    });
    return chars <= column->maxChars && (bmp || !column->bmpOnly);
}

bool Props::fitsLocked(const std::string& name, const std::string& value) const {
    return fitsColumn(nameColumn_, name) && fitsColumn(valueColumn_, value);
}

Props& Props::Flush() {
    std::lock_guard lock(sync_);
    flushLocked();
    return *this;
}

void Props::flushLocked() {
    if (!modified_) return;
    // A value the table cannot hold would fail every later flush too: it is
    // refused here and its setting keeps what the table has.
    std::vector<std::string> refused;
    // Only entries that stay advance the iterator; erase already returns the next one. If the
    // table holds "old" and the new text is 81 characters for an 80-character column, the entry
    // goes back to "old"; a name never stored is dropped.
    for (auto it = props_.begin(); it != props_.end();) {
        if (fitsLocked(it->first, it->second)) {
            ++it;
            continue;
        }
        refused.push_back(it->first);
        auto stored = stored_.find(it->first);
        if (stored != stored_.end()) {
            it->second = stored->second;
            ++it;
        } else {
            it = props_.erase(it);
        }
    }
    // If this raises, the two lines below are skipped, so modified_ stays true and the next Flush
    // tries again.
    writeLocked();
    stored_ = props_;
    modified_ = false;
    // Raised only after the other settings are written and the state is settled, so the failure
    // does not come back at the next Flush. Two refused names read 'a', 'b' in the message.
    if (!refused.empty()) {
        std::string names;
        for (const std::string& name : refused) names += (names.empty() ? "'" : ", '") + name + "'";
        raise(fail(fmt::sprintf("Can't store the setting %s in global_props: the value does not fit its column",
                                names)));
    }
}

// Every entry in one transaction (the caller's when the store works on one);
// one upsert per entry, safe when several servers write the table at once.
void Props::writeLocked() {
    auto [tx, err] = db_.Begin();
    if (err) raise(err);
    std::optional<xsql::EndGuard> end;
    // The guard and the commit below belong to a transaction begun here. On a caller's transaction
    // neither is used, and the caller decides whether the rows stay.
    if (db_.Type() == xsql::dbTypeGeneral) end.emplace(tx);
    // Rows whose names are not in the map are left alone, since nothing here deletes. The map is
    // sorted, so stores running this code write shared names in the same order.
    for (const auto& [name, value] : props_) {
        auto [res, err2] = tx.Exec(
            "insert into global_props(name, value) values(?, ?) on duplicate key update value = values(value)", name,
            value);
        if (err2) raise(err2);
    }
    if (db_.Type() == xsql::dbTypeGeneral) {
        if (Error err3 = tx.Commit()) raise(err3);
    }
}

Props& Props::Reset() {
    std::lock_guard lock(sync_);
    props_.clear();
    stored_.clear();
    if (Error err = db_.Exec("truncate table global_props").err) raise(err);
    // Memory and table are both empty now, so a Flush right after this runs no statement.
    modified_ = false;
    return *this;
}

bool Props::Exists(const std::string& name) {
    std::lock_guard lock(sync_);
    return props_.count(name) != 0;
}

std::string Props::StringEx(const std::string& name, const std::string& defaultValue) {
    std::lock_guard lock(sync_);
    auto it = props_.find(name);
    // Returned as a copy, so the caller holds nothing that a later Reload could invalidate.
    return it == props_.end() ? defaultValue : it->second;
}

bool Props::BoolEx(const std::string& name, bool defaultValue) {
    std::lock_guard lock(sync_);
    auto it = props_.find(name);
    if (it == props_.end()) return defaultValue;
    return parseBool(it->second).value_or(defaultValue);
}

int64_t Props::IntEx(const std::string& name, int64_t defaultValue) {
    std::lock_guard lock(sync_);
    auto it = props_.find(name);
    if (it == props_.end()) return defaultValue;
    return xsql::ParseInt64(it->second).value_or(defaultValue);
}

// Takes no lock of its own: IntEx does, and locking sync_ twice in one thread is not allowed.
// SetInt64 relies on SetInt in the same way.
int64_t Props::Int64Ex(const std::string& name, int64_t defaultValue) { return IntEx(name, defaultValue); }

void Props::setLocked(const std::string& name, std::string value) {
    auto it = props_.find(name);
    // An absent name set to "" still counts as a change. Setting a value back to its former text
    // does not clear modified_: 1 to 2 to 1 still leads to a write.
    if (it != props_.end() && it->second == value) return;
    props_[name] = std::move(value);
    modified_ = true;
}

Props& Props::SetString(const std::string& name, const std::string& value) {
    std::lock_guard lock(sync_);
    setLocked(name, value);
    return *this;
}

Props& Props::SetBool(const std::string& name, bool value) {
    std::lock_guard lock(sync_);
    setLocked(name, boolText(value));
    return *this;
}

Props& Props::SetInt(const std::string& name, int64_t value) {
    std::lock_guard lock(sync_);
    setLocked(name, std::to_string(value));
    return *this;
}

Props& Props::SetInt64(const std::string& name, int64_t value) { return SetInt(name, value); }

Props& Props::Change(const std::function<void(Changes&)>& edit) {
    std::lock_guard lock(sync_);
    Changes changes(*this);
    // `edit` must use only the Changes it is given, because a public method of the store would
    // lock sync_ again. If it throws, the flush is skipped and the values already set stay in
    // memory, marked as modified.
    edit(changes);
    flushLocked();
    return *this;
}

bool Props::Modified() {
    std::lock_guard lock(sync_);
    return modified_;
}

// The setters of Changes take no lock because Change holds it while they run.
Props::Changes& Props::Changes::SetString(const std::string& name, const std::string& value) {
    props_.setLocked(name, value);
    return *this;
}

Props::Changes& Props::Changes::SetBool(const std::string& name, bool value) {
    props_.setLocked(name, boolText(value));
    return *this;
}

Props::Changes& Props::Changes::SetInt(const std::string& name, int64_t value) {
    props_.setLocked(name, std::to_string(value));
    return *this;
}

Props::Changes& Props::Changes::SetInt64(const std::string& name, int64_t value) { return SetInt(name, value); }

}  // namespace vesk::props
