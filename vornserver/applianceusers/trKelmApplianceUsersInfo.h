#pragma once
// KAUI: the appliance's administrator lists the users, ordered by name, as
// the JSON text {"users":[{"name":...,"user_id":...},...]} and a newline.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceUsersInfo : public base {
public:
    // Response, in wire order.
    varBool result;
    varText resultText;
    varText usersInfo;

    trKelmApplianceUsersInfo() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
