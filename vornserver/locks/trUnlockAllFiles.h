#pragma once
// L803: gives back every lock and hold of the session's user.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trUnlockAllFiles : public sessionbase {
public:
    varText sessionID;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
