#pragma once
// MSSM: settles the edition's setup; with a registered passcode secret it
// also turns protection on.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSettleSetupWendalMode : public sessionbase {
public:
    bool process(session& s) override;
};

}  // namespace vorn
