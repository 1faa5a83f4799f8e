#pragma once
// C101: makes one folder under the storage root, registers it as created by
// the client session and records it in the file-action log. The web
// interface makes folders through the same operation, without a session.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class session;

struct createDirectoryAnswer {
    int level = failLevelNone;
    vesk::Error err;  // none: the folder was made
};

// The checks in their order, then the folder (mode 0766), its "MD" row and
// its created-file registration. `dir` is a client path; `orgID` and
// `userID` decide the secret-folder test (the web interface passes those of
// its web session). With a session `s` the request's `sessionID` must belong
// to its user, and the freeze, space and read/write-log steps run.
createDirectoryAnswer globalCreateDirectory(const std::string& dir, const std::string& sessionID,
                                            const std::string& orgID, const std::string& userID,
                                            const std::string& clientAddress, int apiID, int64_t accessDuration,
                                            session* s);

class trCreateDirectory : public sessionbase {
public:
    varText dir;
    varText sessionID;
    varInt64 ticketID;  // read, not used

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
