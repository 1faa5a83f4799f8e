#pragma once
// MSNW: the WORM store's preserve days and the time of its daily removal,
// changed with a valid one-time passcode.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetupWendalWorm : public sessionbase {
public:
    varInt preserveDays;
    varInt autoRemoveBatchHour;
    varInt autoRemoveBatchMinute;
    varText passcode;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
