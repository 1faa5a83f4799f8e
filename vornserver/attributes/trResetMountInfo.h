#pragma once
// RMIF: forgets a client drive letter.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trResetMountInfo : public sessionbase {
public:
    varText clientMountedLetter;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
