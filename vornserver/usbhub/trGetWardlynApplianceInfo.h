#pragma once
// GWDA: whether the server runs as the web-protection appliance, the total
// bytes of one of the hub's mount folders and the mode's access duration.
// Enciphered both ways with the session key; served without a login.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trGetWardlynApplianceInfo : public base {
public:
    varText mountpoint;
    varBool result;
    varText resultText;
    varBool wardlynApplianceMode;
    varInt64 diskSize;
    varInt accessDuration;  // seconds, in the 16 bits the clients read

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
