#pragma once
// MSFF: marks a folder anti-freeze (it and everything below it can't be frozen),
// creating it when missing.

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trSetAntiFreezeFolder : public freezeTr {
public:
    varText path;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
