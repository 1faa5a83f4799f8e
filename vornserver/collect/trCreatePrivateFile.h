#pragma once
// KSP1: opens a collector upload: resolves the user's private folder (once per
// connection), checks the space, judges the target and opens the upload's
// unnamed file in the folder judged, where the upload will land.

#include <string>

#include "vesk/base/error.h"
#include "vesk/util/path.h"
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

// Why the collected file `target`, which lies at `real` in the storage, may
// not take this session's upload (the text to answer), or "": the write
// decision of the storage and the checks a direct upload's replacement passes.
std::string privateWriteRefusal(session& s, const std::string& target, const std::string& real);

// The entry of a collected file held for its upload, its folders made where
// missing; or why not (a refusal to answer, or a failure).
struct privateTarget {
    vesk::HeldPath held;
    std::string refusal;
    vesk::Error err;
};
// In the storage the target is judged for writing as named and where it
// leads, before anything is made and again where it was held; the server's
// own folders outside it are made and held as configured.
privateTarget holdPrivateTarget(session& s, const std::string& target);

}  // namespace vorn
