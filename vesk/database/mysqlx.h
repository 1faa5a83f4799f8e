#pragma once
// Existence tests in the current database and the creation of missing tables.
// Table names, definitions and options are written into the statements as they
// stand: callers pass fixed texts of their own only.
//
//     auto [created, err] = vesk::mysqlx::CheckExistsTable(db, "global_props",
//         {"name varchar(80) not null", "value varchar(80) not null", "primary key(name)"});

#include <string>
#include <string_view>
#include <vector>

#include "vesk/database/xsql.h"

namespace vesk::mysqlx {

// True when the current database holds a stored routine of that name.
bool ExistsRoutine(const xsql::DB& db, std::string_view routineName);

// Creates the table when the current database has no column of it: (true, no
// error) when created, (false, no error) when it exists (left as it is), (false,
// error) when a test or the creation failed. Logs the creation at info level
// and a failed creation at error level.
Result<bool> CheckExistsTableEx(const xsql::DB& db, std::string_view tableName, std::string_view tableOptions,
                                const std::vector<std::string>& definitions);

// CheckExistsTableEx with "engine=InnoDB default charset=utf8".
Result<bool> CheckExistsTable(const xsql::DB& db, std::string_view tableName,
                              const std::vector<std::string>& definitions);

}  // namespace vesk::mysqlx
