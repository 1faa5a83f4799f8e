#pragma once
// KASA: a fresh appliance gets its administrator, once, before anybody can log
// in: the level-0 row, the private folder, the appliance's name and the file
// encryption policy. Needs no login; the count and the insert run under one
// process-wide lock, so two connections never make two administrators.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceSetAdministrator : public base {
public:
    // Request, in wire order.
    varText userID;
    varText name;
    varText password;
    varText serverName;
    varBool fileEncryption;
    // Response.
    varBool result;
    varText resultText;

    trKelmApplianceSetAdministrator() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
