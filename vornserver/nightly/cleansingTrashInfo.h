#pragma once
// The nightly reconciliation of trash records with trash folders. A delete
// moves its item into a trash folder and then records it in trash_info; this
// job drops the records whose item is gone and removes the items that no
// record names, and writes one row of cleansing_trash_info_history for each.
// A recorded item is never removed: the record test is made again right
// before each removal, and paths are compared in their clean form.

#include <cstdint>
#include <string>

namespace vorn {

// An item of a trash folder that no trash_info row names, kept while its
// folder is processed.
struct missingRecord {
    std::string targetFile;  // full path
    int64_t size = 0;        // as the file system reported it (a folder: its entry's own size)
};

// Both phases, records first. Paced through vesk::Clock: 10 ms after every
// record and every examined entry, 200 ms after every page of records that
// deleted something and after every trash folder that could be listed.
// Database failures are raised through checkErr.
void cleansingTrashInfo();

}  // namespace vorn
