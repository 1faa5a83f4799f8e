#pragma once
// MMF1: melts a frozen folder while the protect switch is off.

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trMeltFolder : public freezeTr {
public:
    varText dir;
    varText sessionID;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
