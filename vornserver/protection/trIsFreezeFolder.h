#pragma once
// MIFF: whether a folder is frozen, by itself or through an ancestor.

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trIsFreezeFolder : public freezeTr {
public:
    varText path;
    varBool frozen;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
