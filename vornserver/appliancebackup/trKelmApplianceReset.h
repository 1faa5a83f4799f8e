#pragma once
// KAR1: the appliance's administrator resets the appliance to its factory
// state (globalFactoryReset). Afterwards no connection holds a login.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceReset : public base {
public:
    // Response, in wire order.
    varBool result;
    varText resultText;

    trKelmApplianceReset() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
