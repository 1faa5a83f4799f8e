#pragma once
// The named code sequences: the table `code_master` and the stored procedure
// `newCode` that hands out their numbers.

#include "vesk/database/xsql.h"

namespace vorn {

// Creates `code_master` and the procedure `newCode` when they are missing. A
// failure to make the table is logged by the table auto-creation and left to the
// steps that need it; a failure to create the procedure is raised (checkErr).
//
// `call newCode(?)` answers one row with the one column `value`: 1 for a name
// met for the first time, else one more than the last answer for that name. Two
// calls never get the same number for one name, also across processes sharing
// the database, and the procedure neither starts nor ends a transaction, so it
// may be called inside the caller's own.
void createCodeMaster(const vesk::xsql::DB& db);

}  // namespace vorn
