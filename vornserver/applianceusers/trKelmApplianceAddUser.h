#pragma once
// KAAU: the appliance's administrator adds an ordinary user: the level-1 row
// with the password's SHA-256 digest and the file key wrapped under the
// password, the private folder and, with imaging on, the incoming folder.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceAddUser : public base {
public:
    // Request, in wire order.
    varText userID;
    varText name;
    varText password;
    // Response.
    varBool result;
    varText resultText;

    trKelmApplianceAddUser() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
