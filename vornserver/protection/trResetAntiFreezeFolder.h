#pragma once
// MRFF: drops the anti-freeze mark of a folder.

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trResetAntiFreezeFolder : public freezeTr {
public:
    varText path;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
