/*
 * Decides name by name what a folder listing shows: the pattern and the name-based exclusions come
 * first, and the per-user access check runs last, on the joined path, for names that passed all
 * the others.
 */
#include "vornserver/files/listingFilter.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/nameMatch.h"
#include "vornserver/protection/noentry.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

bool listingNameMatch(const std::string& pattern, const std::string& name) {
    return lowerText(pattern) == lowerText(name) || nameMatch(pattern, name);
}

bool isListed(const std::string& folder, const std::string& pattern, const std::string& name,
              const std::string& orgID, const std::string& userID) {
    if (!listingNameMatch(pattern, name)) return false;
    if (name.starts_with('.') && !common.VornServerInfo.ServerInfo.ShowHiddenFiles) return false;
    if (name == "System Volume Information" || name == "$RECYCLE.BIN") return false;
    // With no no-entry object set, this test is skipped and the name goes on to the access check.
    if (common.noenrty && common.noenrty->isNoEntryFile(name).matched) return false;
    return isAccessiblePathEx(orgID, userID, vesk::JoinPath(folder, name));
}

}  // namespace vorn
