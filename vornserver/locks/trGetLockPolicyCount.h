#pragma once
// LP01: the number of lock-policy entries; the user's holds are dropped on the
// way.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetLockPolicyCount : public sessionbase {
public:
    varInt count;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
