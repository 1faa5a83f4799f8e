#pragma once
// KSP1: opens a collector upload: resolves the user's private folder (once per
// connection), checks the space, and opens the upload's temporary file in the
// folder where the upload will land.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trCreatePrivateFile : public sessionbase {
public:
    varText path;  // "<drive>:<rest>" on the collector's machine
    varInt64 size;

    void setVars() override;
    bool process(session& s) override;
};

// "<privatePath>/Collects/<drive><rest>" for the collector's "<drive>:<rest>",
// cleaned; empty when the path has no ":" or the result leaves
// <privatePath>/Collects.
std::string collectedPath(const session& s, const std::string& localPath);

}  // namespace vorn
