#pragma once
// C102: makes a file or a folder, or probes a file, without handing out a
// handle.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class session;

struct createFileAnswer {
    int level = failLevelNone;
    int additionalInfo = 0;  // 0 done, -1 refused before anything was made, -2 the registration failed
    vesk::Error err;
};

// The create with its checks in order. `s` is null for the web interface,
// which passes its own organisation and user for the secret-folder test.
createFileAnswer globalCreateFile(const std::string& filePath, bool readonly, bool existOnly, bool directory,
                                  const std::string& sessionID, bool silenceCreate, const std::string& userID,
                                  const std::string& orgID, const std::string& clientAddress, int64_t accessDuration,
                                  int logAPI, session* s);

class trCreateFile : public sessionbase {
public:
    varText path;
    varBool readonly;
    varBool existOnly;
    varBool directory;
    varText sessionID;
    varBool silenceCreate;
    varInt64 ticketID;

    varInt additionalInfo;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
