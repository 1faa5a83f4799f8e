#pragma once
// Moving or renaming a file or a folder: the move policy checks in their fixed
// order, then a rename in place when both paths share their parent folder, or
// else a move across folders (entry by entry for a folder), the created-file
// marks of a silent move carried to the target, and the "RN" or "MV" row.

#include <cstdint>
#include <string>

#include "vornserver/files/fileLevel.h"

namespace vorn {

class session;

// `oldPath` and `newPath` are server paths; either one outside the storage
// root, or the root itself, is refused with level 3 "Invalid request". `s` is
// null for the web interface (no pushes, no session rules). A non-empty
// `sessionID` must be registered for `userID`. Refusals and disk failures come
// back as a level and a text; a failure of the shared state or the database
// after the disk has changed is raised through checkErr.
fileLevel globalMoveFile(const std::string& oldPath, const std::string& oldClientMountedLetter,
                         const std::string& newPath, const std::string& newClientMountedLetter,
                         const std::string& sessionID, bool replaceExist, bool silenceMove, const std::string& userID,
                         const std::string& orgID, const std::string& clientAddress, int apiID,
                         int64_t accessDuration, session* s);

}  // namespace vorn
