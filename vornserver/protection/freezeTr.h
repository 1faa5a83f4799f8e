#pragma once
// The head of the seven folder-freezing transactions: the request path made
// physical under the storage root, and the refusals they share before their
// own work (the native WORM variant, a session without freezing).

#include <string>

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class Freeze;

class freezeTr : public sessionbase {
protected:
    // The client's path joined under the storage root and cleaned, its last
    // element's letter case resolved when `resolveCase`; false (answered
    // "Invalid request") for an empty path or one that leaves the root.
    bool physicalPath(const std::string& clientPath, bool resolveCase, std::string& out);

    // Answers the refusal and returns true in the native WORM variant (with
    // `wormText`) and where the session has no freezing (outside the edition
    // mode); false to go on.
    bool refusedHere(session& s, const char* wormText);

    // Answers "Invalid request".
    bool invalidRequest() { return refuse("Invalid request"); }
};

}  // namespace vorn
