#pragma once
// Which entries of a folder a directory listing hands out: those whose name
// matches the listing's pattern and that the user may see (no hidden names
// unless the server shows them, no Windows system folders, no files of a
// no-entry extension, no secret folder the user is not admitted to).

#include <string>

namespace vorn {

// The pattern and the name are equal without regard to case, or the pattern
// matches the whole name as a shell-style pattern (case counts there; a
// malformed pattern matches nothing that way).
bool listingNameMatch(const std::string& pattern, const std::string& name);

// Whether the entry `name` of the server folder `folder` is listed for the
// user under `pattern`.
bool isListed(const std::string& folder, const std::string& pattern, const std::string& name,
              const std::string& orgID, const std::string& userID);

}  // namespace vorn
