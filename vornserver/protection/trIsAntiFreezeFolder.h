#pragma once
// MIAF: whether a folder is anti-freeze, by itself or through an ancestor.

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trIsAntiFreezeFolder : public freezeTr {
public:
    varText path;
    varBool antiFreeze;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
