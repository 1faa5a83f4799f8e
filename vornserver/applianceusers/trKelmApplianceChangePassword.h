#pragma once
// KACP: an ordinary user of the appliance changes the own password; the
// stored digest and the wrapped copy of the file key follow it. The
// administrator's password stays as it was set (its login derives the file
// key from it).

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceChangePassword : public base {
public:
    varText password;  // request; empty is accepted
    // Response.
    varBool result;
    varText resultText;

    trKelmApplianceChangePassword() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
