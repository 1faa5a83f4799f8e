#pragma once
// KASU: the appliance's administrator changes a user's name and password. An
// empty name keeps the stored one, an empty password both stored password
// columns. The administrator's own password is never changed here: the
// administrator's login derives the file key from it, so a new one would
// leave every encrypted file unreadable after a restart.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceSetUserInfo : public base {
public:
    // Request, in wire order.
    varText userID;
    varText name;
    varText password;
    // Response.
    varBool result;
    varText resultText;

    trKelmApplianceSetUserInfo() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
