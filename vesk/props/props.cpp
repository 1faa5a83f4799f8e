#include "vesk/props/props.h"

#include <fmt/printf.h>

#include <iostream>

#include "vesk/base/clock.h"
#include "vesk/database/mysqlx.h"

namespace vesk::props {

namespace {

const char* const tableName = "global_props";

std::string boolText(bool value) { return value ? "true" : "false"; }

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
    if (db_.Type() == 0) raise(fail("Can't be called Reload() before calling Load()"));
    props_.clear();
    auto [created, err] = mysqlx::CheckExistsTableEx(
        db_, tableName, "engine=InnoDB default charset=utf8",
        {"name varchar(80) not null", "value varchar(80) not null", "primary key(name)"});
    if (err) raise(err);
    auto [rows, err2] = db_.Query("select name, value from global_props");
    if (err2) raise(err2);
    while (rows.Next()) props_[rows.String("name")] = rows.String("value");
    modified_ = false;
}

Props& Props::Flush() {
    std::lock_guard lock(sync_);
    flushLocked();
    return *this;
}

// One statement per entry, safe when several servers write the table at once.
void Props::flushLocked() {
    if (!modified_) return;
    for (const auto& [name, value] : props_) {
        auto [res, err] = db_.Exec(
            "insert into global_props(name, value) values(?, ?) on duplicate key update value = values(value)", name,
            value);
        if (err) raise(err);
    }
    modified_ = false;
}

Props& Props::Reset() {
    std::lock_guard lock(sync_);
    props_.clear();
    if (Error err = db_.Exec("truncate table global_props").err) raise(err);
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

int64_t Props::Int64Ex(const std::string& name, int64_t defaultValue) { return IntEx(name, defaultValue); }

void Props::setLocked(const std::string& name, std::string value) {
    auto it = props_.find(name);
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
    edit(changes);
    flushLocked();
    return *this;
}

bool Props::Modified() {
    std::lock_guard lock(sync_);
    return modified_;
}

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
