#pragma once
// Deleting a file or a folder for a client: the delete policy checks in their
// fixed order, then a removal for good (silent or forced deletes, the
// web-protection appliance, the small appliance) or a move into the trash
// folder the client names, recorded in trash_info (vault_trash in the vault
// modes).

#include <cstdint>
#include <string>

#include "vornserver/files/fileLevel.h"

namespace vorn {

class session;

// `filePath` and `trashPath` are relative to the storage root; a path that
// would lead out of it is refused with level 3 "Invalid request". A non-empty
// `sessionID` must be registered for `userID`. Refusals and disk failures come
// back as a level and a text; a failure of the shared state or the database
// after the disk has changed is raised through checkErr.
fileLevel globalDeleteFile(const std::string& clientMountedLetter, const std::string& sessionID,
                           const std::string& userID, const std::string& filePath, const std::string& orgID,
                           const std::string& trashPath, const std::string& trashID, const std::string& folderID,
                           bool silenceDelete, bool forceDelete, const std::string& clientAddress, int logAPI,
                           session& s);

}  // namespace vorn
