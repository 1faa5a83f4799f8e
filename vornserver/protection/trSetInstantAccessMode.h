#pragma once
// SIAM: the secure-mode agent asks that one process may read one file's real
// content for a short while (the instant-access registry).

#include "vornserver/protocol/sessionbase.h"
#include "vornserver/protocol/var.h"

namespace vorn {

class trSetInstantAccessMode : public sessionbase {
public:
    varText path;          // the client path
    varInt32 processHash;  // signed on the wire, used as its unsigned value

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
