#pragma once
// L801: an edit lock on one file for the session's user; in manual access mode
// a file that another user locks gives the caller an access mark instead.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trLockFile : public sessionbase {
public:
    varText dir;        // the client path
    varText sessionID;  // the registered client session
    varText owner;
    varInt lockResult;
    varBool accessFile;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
