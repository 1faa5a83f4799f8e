#pragma once
// CHMD: the chmod call on a server path, refused where the server's protection
// rules forbid the change.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trChmod : public sessionbase {
public:
    varText path;
    varInt32 mode;
    varInt resultValue;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
