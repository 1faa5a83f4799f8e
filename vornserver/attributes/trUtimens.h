#pragma once
// UTIM: sets the access and modification times of a server file, refused where
// the server's protection rules forbid the change.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trUtimens : public sessionbase {
public:
    varText path;
    varInt32 lastAccessSec;
    varInt32 lastAccessNsec;
    varInt32 lastModifySec;
    varInt32 lastModifyNsec;
    varInt resultValue;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
