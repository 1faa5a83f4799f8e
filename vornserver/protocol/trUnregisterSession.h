#pragma once
// L902: unregisters the client session the request names, when it belongs to
// the connection's user, and records the logoff.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trUnregisterSession : public sessionbase {
public:
    varText sessionID;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
