#pragma once
// CRLF: makes a symbolic link at one storage path pointing to another. A link
// to a path that does not exist (yet) is made all the same and recorded in the
// file-action log as "LF".

#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class session;

struct createLinkAnswer {
    int level = failLevelNone;
    vesk::Error err;  // none: the link was made, or a destination already stood there
};

// `sourcePath` and `destPath` are client paths; the link is made at the
// destination's server path and holds the source's full server path. Both
// must lie in the storage and be open to the user (`orgID`, `userID`); the
// source must not be or lie in a secret folder, and a read-only drive of the
// session takes no link.
createLinkAnswer globalCreateLink(const std::string& sourcePath, const std::string& destPath,
                                  const std::string& orgID, const std::string& userID,
                                  const std::string& clientAddress, session* s);

class trCreateLink : public sessionbase {
public:
    varText sourcePath;
    varText destPath;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
