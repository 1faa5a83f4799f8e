#pragma once
// MFF1: freezes a folder of the storage (nothing below it may change until it
// is melted).

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trFreezeFolder : public freezeTr {
public:
    varText dir;
    varText sessionID;
    varText owner;         // who froze the folder or the ancestor that makes it frozen
    varBool freezeResult;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
