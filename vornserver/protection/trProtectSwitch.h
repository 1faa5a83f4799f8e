#pragma once
// PTSW: turns the protect switch on (no passcode needed) or off (with a valid
// one-time passcode).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trProtectSwitch : public sessionbase {
public:
    varText passcode;
    varText onoff;     // "on", anything else asks for off
    varText retOnOff;  // the stored switch after the change

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
