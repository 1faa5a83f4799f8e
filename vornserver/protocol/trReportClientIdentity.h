#pragma once
// RCID: the client reports its MAC address and machine name for the client
// session it registered on this connection.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trReportClientIdentity : public sessionbase {
public:
    varText macAddress;
    varText machineName;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
