#pragma once
// CHOW: the chown call on a server path, refused where the server's protection
// rules forbid the change; user and group 0 are never given.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trChown : public sessionbase {
public:
    varText path;
    varInt32 owner;
    varInt32 group;
    varInt resultValue;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
