#pragma once
// C201: ends a file handle. The server keeps no descriptor, so the close is
// bookkeeping: the byte counts the client reports, the end of a
// remove-when-close registration, a saved file of a blocked extension, and the
// handle's hold and number.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class session;

struct closeAnswer {
    int level = failLevelNone;
    vesk::Error err;  // only a request session ID that is not the user's
};

closeAnswer globalClose(const std::string& clientMountedLetter, int64_t handle, uint32_t readAmountLow,
                        uint32_t readAmountHigh, uint32_t writeAmountLow, uint32_t writeAmountHigh,
                        const std::string& sessionID, int apiType, const std::string& userID,
                        const std::string& clientAddress, session* s);

// The path as the client's drive shows it: `letter`, ":" and the part of
// `path` below the drive's folder (service_path joined with `driveServerPath`)
// with "\" separators ("X:\dir\name.ext"); empty when the path does not lie
// below that folder.
std::string clientDrivePath(const std::string& path, const std::string& driveServerPath, const std::string& letter);

class trClose : public sessionbase {
public:
    varInt64 handle;
    varInt32 readAmountLow;
    varInt32 readAmountHigh;
    varInt32 writeAmountLow;
    varInt32 writeAmountHigh;
    varText sessionID;
    varInt apiType;
    varText clientMountedLetter;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
