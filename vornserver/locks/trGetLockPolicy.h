#pragma once
// LP02: one lock-policy entry by its index.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetLockPolicy : public sessionbase {
public:
    varInt index;
    varText ext;
    varText module;
    varBool alwaysWarning;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
