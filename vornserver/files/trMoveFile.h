#pragma once
// M101: a client renames or moves a file or a folder (globalMoveFile).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trMoveFile : public sessionbase {
public:
    varText oldPath;
    varText newPath;
    varText sessionID;
    varBool replaceExist;
    varBool silenceMove;
    varInt64 ticketID;             // read and not used
    varText clientMountedLetter;   // read and not used
    varText oldClientMountedLetter;
    varText newClientMounedLetter;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
