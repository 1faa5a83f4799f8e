#pragma once
// The schema check of every start: creates the tables the server owns when they
// are missing, brings older forms of them to the current layout, creates the
// `newCode` procedure behind the code sequences and moves the legacy folder and
// organisation trees once into their path-based tables. Every step tests before
// it acts, so a check on a current database changes nothing.

#include "vesk/database/xsql.h"

namespace vorn {

// Runs the whole check for the operating modes of `common`: true when every
// needed table, column and the procedure are in place, false when a step failed
// (start-up then ends). A failure to create the procedure or inside a migration
// is raised instead.
bool checkMissingTables(const vesk::xsql::DB& db);

// The check on the shared pool, `common.db`.
bool checkMissingTables();

}  // namespace vorn
