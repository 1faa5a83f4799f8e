#pragma once
// MSMM: sets the edition up: the auto-melting values and, when asked, a new
// passcode secret with its provisioning image (or no secret at all).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetupWendalMode : public sessionbase {
public:
    varBool enableAutoMelting;
    varInt autoMeltingDetectCondition;
    varInt autoMeltingInterval;
    varInt autoMeltingGoal;
    varBool totpRegistration;
    varText totpAccountName;

    varText totpKey;        // the new secret in base32; empty without one
    varBytes totpQRCode;    // the PNG of its key URI
    varInt32 totpQRCodeSize;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
