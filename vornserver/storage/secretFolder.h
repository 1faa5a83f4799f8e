#pragma once
// Secret folders: folders named "SECRET_..." that the administration component
// registers for an organisation (`secret_folder_master`) with the users let
// into each (`secret_folder_users`). The file operations ask whether a user may
// touch a path and whether a path is, or lies in, a registered secret folder.
// Both answers are fixed while `secret_folder_support` is off and never touch
// the database then.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// True when the user may touch `path` (a full server path). The "/SECRET_"
// folders on the path are tried from the innermost outward; the first one
// registered for the organisation decides, and lets in exactly the users
// listed once for it. A failed look-up refuses (with an error line).
bool isAccessiblePathEx(const std::string& orgID, const std::string& userID, const std::string& path);
// The same answer with the path's resolved form given: what vesk::ResolveFullPath
// (or a vesk::PathResolver) answered for it under the storage root, last element
// followed. For callers that judge many paths and resolve them together.
bool isAccessiblePathEx(const std::string& orgID, const std::string& userID, const std::string& path,
                        const std::string& resolved);

// Whether an entry called `name` can be a secret folder itself. An entry that
// cannot, and that lies where its folder lies (no link), is accessible exactly
// when its folder is: a listing judges the folder once for all such entries.
bool mayBeSecretFolder(std::string_view name);

// True when one of the "/SECRET_" folders on `path` (a full server path) is
// registered for the organisation. A failed look-up answers true (with an
// error line), so that nothing is deleted or moved on a guess.
bool isSecretFolderEx(const std::string& orgID, const std::string& path);
// The same answer with the path's entry form given: resolved under the storage
// root with its last element taken as itself (vesk::ConfinedPath::entry).
bool isSecretFolderEx(const std::string& orgID, const std::string& path, const std::string& entry);

// Both checks judge a path under the storage root as named and as its links
// really lead (isAccessiblePathEx following the last element, isSecretFolderEx
// taking it as itself, as a delete or move does), so a link to a secret
// folder or to one of its ancestors gives no way round them; a path whose
// links lead out of the root or loop is refused.

// True when the folder at `path` (as named or as its links lead) holds, at any
// depth below it, a registered secret folder of the organisation that the user
// may not enter: whole-tree operations (delete, move, the copy, move, remove
// and compress jobs) refuse such a folder as they refuse a secret folder. A
// failed look-up answers true.
bool holdsSecretFolderEx(const std::string& orgID, const std::string& userID, const std::string& path);
// The same answer with the path's entry form given (vesk::ConfinedPath::entry).
bool holdsSecretFolderEx(const std::string& orgID, const std::string& userID, const std::string& path,
                         const std::string& entry);

// The two answers above with the entry form given, as a delete or a move of
// the entry needs them: nothing when a look-up failed, so that the refusal
// can say the check could not be made.
std::optional<bool> secretFolderCheck(const std::string& orgID, const std::string& path, const std::string& entry);
std::optional<bool> holdsSecretFolderCheck(const std::string& orgID, const std::string& userID, const std::string& path,
                                           const std::string& entry);
// Whether the entry is a secret folder or holds one the user may not enter.
std::optional<bool> takesSecretFolderCheck(const std::string& orgID, const std::string& userID,
                                           const std::string& path, const std::string& entry);

}  // namespace vorn
