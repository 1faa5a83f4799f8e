#pragma once
// The decision on a takeout request: its approver approves or rejects it once,
// with a comment, and the requester is told through the push server. The
// decision runs inside a transaction its caller owns (the client transaction,
// the automatic approval of a new request, the web and mobile routes), so the
// caller decides whether it stands.
//
// Also the codes every part of the takeout workflow shares: the request
// statuses of `takeout_master` and the document locations of `takeout_files`.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/database/xsql.h"

namespace vorn {

// takeout_master.status
inline constexpr int64_t takeoutRequested = 1;
inline constexpr int64_t takeoutApproved = 2;
inline constexpr int64_t takeoutRejected = 3;

// takeout_files.location
inline constexpr int64_t takeoutServerDocument = 1;
inline constexpr int64_t takeoutDomesticDocument = 2;

// How messages and details name a location: "secure" for a server document,
// "domestic" for anything else.
const char* takeoutLocationText(int64_t location);

// One entry of the "files" list of a push message.
nlohmann::json takeoutMessageFile(int64_t hash, int64_t location, const std::string& logicalPath);

// Approves (status 2) or rejects (status 3) the request `takeoutID` for the
// deciding user `userID`, who must be its approver, stores the comment and
// posts "takeout_documents_approved" to the requester. Every statement runs
// in `tx`. Returns "" on success, else why nothing changed: the request is
// not this user's to decide, or it has been decided already (also when
// another decision changed it first). A database failure is raised.
std::string approvalTakeoutDocuments(const vesk::xsql::DB& tx, int64_t takeoutID, bool approve,
                                     const std::string& comment, const std::string& userID);

}  // namespace vorn
