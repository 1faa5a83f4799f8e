#pragma once
// The nightly archive of the file-action log: once its oldest row is more
// than seven months old, every data_log row older than six months moves into
// data_log_archive, copied whole, in one database transaction.

#include "vesk/database/value.h"

namespace vorn {

// The two cut-offs: `months` calendar months before `now`, same day and time
// of day, normalised as mktime does (31 August less six months is 3 March,
// or 2 March in a leap year).
vesk::xsql::TimePoint monthsBefore(vesk::xsql::TimePoint now, int months);

// Reads the clock in use. Nothing happens, and nothing is logged, while
// data_log is empty or its count cannot be read, or while its oldest row is
// not older than seven months. A failure to begin, copy or delete is raised
// through checkErr after the transaction is rolled back; a failed commit is
// logged as an error and leaves every row in data_log.
void archiveDataLog();

}  // namespace vorn
