#pragma once
// L901: registers the client program in the shared session registry and
// hands back its client-session ID, which the file transactions then name.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trRegisterSession : public sessionbase {
public:
    varText macAddress;
    varText machineName;
    varText sessionID;  // response

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
