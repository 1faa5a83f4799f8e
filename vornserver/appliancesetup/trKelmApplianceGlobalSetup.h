#pragma once
// KAGS: the administrator renames the appliance and sets its file-encryption
// policy; every client is told to read the setup again.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceGlobalSetup : public base {
public:
    // Request.
    varText serverName;
    varBool fileEncryption;
    // Response.
    varBool result;
    varText resultText;

    trKelmApplianceGlobalSetup() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
