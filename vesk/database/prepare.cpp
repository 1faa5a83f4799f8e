/*
 * Gathers column values and writes them out as one parameterised statement. The setters fill two
 * maps under the same column key, one with the value and one with a flag that marks it as raw SQL.
 * Insert and Update walk the values in column-name order, put either the raw text or a "?" in the
 * statement, and hand it with the matching arguments to the database handle.
 */
#include "vesk/database/prepare.h"

#include <fmt/printf.h>

namespace vesk::prepare {

namespace {

// A column name between backquotes; a backquote inside is doubled.
std::string quoted(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

}  // namespace

void Prepare::Set(const std::string& column, xsql::Value value) {
    colValues_[column] = std::move(value);
    colLiterals_[column] = false;
}

void Prepare::SetLiteral(const std::string& column, const std::string& sqlText) {
    colValues_[column] = xsql::Value(sqlText);
    colLiterals_[column] = true;
}

Result<xsql::ExecResult> Prepare::Insert(std::string_view table) {
    std::string names, values;
    xsql::Arguments args;
    for (const auto& [column, value] : colValues_) {
        if (!names.empty()) {
            names += ",";
            values += ",";
        }
        names += quoted(column);
        // Both setters write both maps, so the flag is present here, and a flagged value holds
        // text, which std::get needs.
        if (colLiterals_[column]) {
            values += std::get<std::string>(value.data());
        } else {
            values += "?";
            args.push_back(value);
        }
    }
    colValues_.clear();
    colLiterals_.clear();
    return db_.Exec(fmt::sprintf("INSERT INTO %s (%s) VALUES (%s)", table, names, values), args);
}

Result<xsql::ExecResult> Prepare::Update(std::string_view table, std::string_view condition,
                                         const xsql::Arguments& conditionArgs) {
    std::string sql = fmt::sprintf("UPDATE %s SET ", table);
    xsql::Arguments args;
    bool first = true;
    for (const auto& [column, value] : colValues_) {
        if (!first) sql += ",";
        first = false;
        if (colLiterals_[column]) {
            sql += fmt::sprintf("%s = %s", quoted(column), std::get<std::string>(value.data()));
        } else {
            sql += fmt::sprintf("%s = ?", quoted(column));
            args.push_back(value);
        }
    }
    if (!condition.empty()) sql += fmt::sprintf(" WHERE %s", condition);
    // The condition's marks follow those of SET, so its arguments go last: "picked" for SET, then
    // 2 and "3" for "id = ? or a = ?".
    args.insert(args.end(), conditionArgs.begin(), conditionArgs.end());
    colValues_.clear();
    colLiterals_.clear();
    return db_.Exec(sql, args);
}

}  // namespace vesk::prepare
