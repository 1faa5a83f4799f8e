#pragma once
// O101: opens (and with the create flag makes) a file or folder for the
// client driver and hands out the file handle that later reads, writes and
// the close name. No descriptor stays open: the handle only records the path,
// the open flags, the mode and the requesting process in the shared state.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class session;

struct openFileAnswer {
    int64_t handle = 0;
    int level = failLevelNone;  // of the failure
    vesk::Error err;
};

// The open with every policy check in its order. `s` is null for the web
// interface, which leaves out the steps that need a connection's session.
openFileAnswer globalOpenFile(const std::string& sessionID, const std::string& userID, const std::string& orgID,
                              const std::string& filePath, const std::string& clientMountedLetter, bool readonly,
                              bool existOnly, bool directory, bool silenceMode, int64_t accessDuration,
                              const std::string& clientAddress, int logAPI, uint32_t processHash, session* s);

class trOpenFile : public sessionbase {
public:
    varText path;
    varBool readonly;
    varBool existOnly;
    varBool directory;
    varText sessionID;
    varBool silenceMode;
    varInt64 ticketID;
    varText clientMountedLetter;
    varInt32 processHash;

    varInt64 handle;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
