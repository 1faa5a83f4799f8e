#pragma once
// MPSS: whether the protect switch is off.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trProtectSwitchStatus : public sessionbase {
public:
    varBool switchOff;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
