/*
 * Looks up routines and tables in information_schema and creates a table that is missing. The
 * table check runs in two queries, first the current database's name and then the count of the
 * table's columns there, and either failing ends it before anything is created. MySQL commits an
 * open transaction implicitly on CREATE TABLE, which matters when `db` is a transaction.
 */
#include "vesk/database/mysqlx.h"

#include <fmt/printf.h>

#include "vesk/log/log.h"

namespace vesk::mysqlx {

bool ExistsRoutine(const xsql::DB& db, std::string_view routineName) {
    int64_t count = 0;
    // The name is bound as an argument, so a quote in it stays data.
    db.QueryRow("select count(*) from information_schema.routines where routine_schema = database() and "
                "routine_name = ? limit 1",
                routineName)
        .Scan(count);
    return count == 1;
}

Result<bool> CheckExistsTableEx(const xsql::DB& db, std::string_view tableName, std::string_view tableOptions,
                                const std::vector<std::string>& definitions) {
    auto [current, err] = db.QueryCol("select database()");
    if (err) return {false, err};
    auto [columns, err2] = db.QueryCol(
        "select count(*) from information_schema.columns where table_schema = ? and table_name = ? limit 1",
        current.StringAt(0), tableName);
    if (err2) return {false, err2};
    // A table has at least one column, so only a missing one counts zero.
    if (columns.IntAt(0) != 0) return {false, {}};

    Info.Printf("Detected the table '%s' missing. It will be created immediately", tableName);
    std::string sql = fmt::sprintf("create table %s (", tableName);
    // Definitions are appended rather than used as a format, so a '%' in them survives. The commas
    // left at the end are stripped afterwards.
    for (const std::string& definition : definitions) sql += definition + ",";
    while (!sql.empty() && sql.back() == ',') sql.pop_back();
    sql += fmt::sprintf(")%s", tableOptions);
    if (Error failed = db.Exec(sql).err) {
        Err.Printf("Can't create the table '%s'. %s", tableName, failed.text());
        return {false, failed};
    }
    return {true, {}};
}

Result<bool> CheckExistsTable(const xsql::DB& db, std::string_view tableName,
                              const std::vector<std::string>& definitions) {
    return CheckExistsTableEx(db, tableName, "engine=InnoDB default charset=utf8", definitions);
}

}  // namespace vesk::mysqlx
