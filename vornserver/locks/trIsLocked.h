#pragma once
// ISLK: whether a file is locked, and by whom.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trIsLocked : public sessionbase {
public:
    varText dir;
    varText sessionID;
    varText owner;
    varBool locked;
    varBool accessFile;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
