#pragma once
// The nightly upkeep of the revision store: sizes of new revisions filled in,
// files revised more than once today reduced to one revision per calendar day
// and capped at revision_limit, and the oldest revisions of all files pruned
// while the revision folder holds more than revision_max_size GiB.

#include <cstdint>
#include <string>

#include "vesk/database/value.h"

namespace vorn {

// One revision held while a file's revisions are merged, in the row's terms.
struct revisionInfo {
    int64_t fileHash = 0;
    std::string file;
    std::string revisionPath;
    vesk::xsql::TimePoint created{};
    std::string userID;
    std::string comment;
};

// The whole upkeep, under revisionSync. Each merged file's rows are rewritten
// in one database transaction and the revision files merged or capped away
// are removed only after it commits, so a failure leaves that file's rows and
// files as they were; the failure is then raised through checkErr.
void arrangeRevision();

// Stores the revision file's size in every row that has none yet; a missing
// file leaves its row as it is.
void updateRevisionSize();

// Prunes the oldest revisions, whoever's they are, until the revision folder
// fits revision_max_size GiB again, and numbers each pruned file's remaining
// revisions from 1. Files of the folder that no row names count towards its
// size but are never removed.
void removeOverflowRevisions();

}  // namespace vorn
