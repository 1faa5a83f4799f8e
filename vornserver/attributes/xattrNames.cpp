/*
 * Maps attribute names between the form clients send and the form on disk by adding or removing
 * one private prefix, and tells whether a stored name lies within clients' reach.
 */
#include "vornserver/attributes/xattrNames.h"

#include "vornserver/core/common.h"

namespace vorn {

std::string storedXattrName(const std::string& clientName) {
    for (const std::string& space : common.xattrNamespaces) {
        // The first match is enough, as the prefix added is the same for each configured name
        // space.
        if (clientName.starts_with(space)) return xattrPrivatePrefix + clientName;
    }
    return clientName;
}

std::string shownXattrName(const std::string& storedName) {
    std::string_view prefix = xattrPrivatePrefix;
    if (storedName.starts_with(prefix)) return storedName.substr(prefix.size());
    return storedName;
}

bool userXattrName(const std::string& storedName) { return storedName.starts_with("user."); }

}  // namespace vorn
