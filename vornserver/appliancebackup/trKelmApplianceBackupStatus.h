#pragma once
// KABS: whether a backup runs (status 1, else 2) and how the last one ended.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trKelmApplianceBackupStatus : public sessionbase {
public:
    varInt status;
    varBool lastResult;
    varText lastErrorMessage;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
