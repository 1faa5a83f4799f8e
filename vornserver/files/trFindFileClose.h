#pragma once
// F103: drops an open listing; success whether the handle was open or not.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trFindFileClose : public sessionbase {
public:
    varInt32 handle;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
