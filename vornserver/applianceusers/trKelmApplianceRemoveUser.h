#pragma once
// KARU: the appliance's administrator removes an ordinary user: the row, the
// private folder with everything in it, the image incoming folder; the user's
// clients are told and the user's open connections lose their login.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceRemoveUser : public base {
public:
    varText userID;  // request
    // Response.
    varBool result;
    varText resultText;

    trKelmApplianceRemoveUser() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
