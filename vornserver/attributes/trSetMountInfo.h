#pragma once
// SMIF: records a client drive letter and the server path it shows.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetMountInfo : public sessionbase {
public:
    varText clientMountedLetter;
    varText serverPath;
    varBool overrideManualLockMode;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
