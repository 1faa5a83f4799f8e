#pragma once
// KABK: the appliance's administrator starts a full or incremental backup onto
// the backup device; the run goes on a task of its own and the answer comes at once.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trKelmApplianceBackup : public sessionbase {
public:
    varBool fullBackup;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
