#pragma once
// Named code sequences: "general_folder_info_id", "general_org_info_id",
// "takeout_id", "bulletinboard_id", "bulletinboard_file_id".

#include <cstdint>
#include <mutex>
#include <string>

#include "vesk/database/xsql.h"

namespace vorn {

// Serialises NewCode within the process; held for the whole of each call and
// never while another lock is taken.
extern std::mutex newCodeSync;

// The next number of the sequence `name` (the first is 1), from the stored
// procedure newCode. Given a transaction, the number is drawn on the shared
// pool (`common.db`), outside that transaction: a number drawn inside it would
// keep the sequence's row locked until the transaction ends, so every other
// task drawing from the same sequence would wait for it, and for the lock
// time-out while this task waits for newCodeSync. A number of a transaction
// that is rolled back is therefore not reused.
// Raises (Failure) any error of the call, without logging it, and "Can't
// recognize the database object" for a handle that is neither.
int64_t NewCode(const vesk::xsql::DB& db, const std::string& name);

}  // namespace vorn
