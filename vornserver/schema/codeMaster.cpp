#include "vornserver/schema/codeMaster.h"

#include "vesk/database/mysqlx.h"
#include "vornserver/schema/tables.h"
#include "vornserver/core/errors.h"

namespace vorn {

namespace {

// The increment and the read-back are one statement: the row lock of the upsert
// covers both, and the number comes back through the connection's own
// last_insert_id, so no other caller can slip in between. No transaction
// statement appears in the body, so a caller's open transaction stays intact.
constexpr const char* createNewCodeSQL =
    "create procedure newCode(in req_name varchar(35))\n"
    "begin\n"
    "  declare res_value bigint;\n"
    "  insert into code_master(name, value) values(req_name, last_insert_id(1))\n"
    "    on duplicate key update value = last_insert_id(value + 1);\n"
    "  set res_value = last_insert_id();\n"
    "  select res_value as value;\n"
    "end";

}  // namespace

void createCodeMaster(const vesk::xsql::DB& db) {
    // A failure has been logged by the auto-creation; the steps that need the
    // table meet it in their turn.
    (void)vesk::mysqlx::CheckExistsTable(db, tables::codeMaster.name, tables::codeMaster.definitions);
    if (vesk::mysqlx::ExistsRoutine(db, "newCode")) return;
    // Goes through the text protocol: the statement has no arguments.
    vesk::Error err = db.Exec(createNewCodeSQL).err;
    // Another server sharing the database may have created it meanwhile.
    if (err && !vesk::mysqlx::ExistsRoutine(db, "newCode")) checkErr(err);
}

}  // namespace vorn
