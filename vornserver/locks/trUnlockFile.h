#pragma once
// L802: gives back the user's lock on one file (in manual access mode also the
// user's access mark).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trUnlockFile : public sessionbase {
public:
    varText dir;
    varText sessionID;
    varText owner;
    varInt unlockResult;
    varBool accessFile;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
