#pragma once
// GWDS: the USB partitions the web-protection appliance publishes, as the
// hub's device list (JSON text). Served without a login; refused on a server
// that runs no hub (any other mode).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

// The refusal of the web-protection appliance's transactions on any other mode.
inline constexpr const char* notWardlynApplianceText = "The server doesn't running as Wardlyn Appliance mode";

class trGetWardlynApplianceDevices : public sessionbase {
public:
    varText devices;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
