#pragma once
// What the two parties of takeout requests, requester and approver, read of
// them: the list of the requests they take part in and one request with its
// files, both as JSON texts. Nothing here writes.

#include <cstdint>
#include <string>
#include <utility>

namespace vorn {

// {"takeouts":[{"takeout_id":n},...]} of every request `userID` requested or
// decides, in the database's order. A failed query is raised.
std::string getRequestTakeoutDocumentsList(const std::string& userID);

// The detail text of request `takeoutID` and true; or, when `userID` is
// neither its requester nor its approver (also when there is no such
// request) or the request cannot be read whole, the reason and false. Dates
// are in the server's local zone. A failed query of the file rows is raised.
std::pair<std::string, bool> getRequestTakeoutDocumentsInfo(const std::string& userID, int64_t takeoutID);

}  // namespace vorn
