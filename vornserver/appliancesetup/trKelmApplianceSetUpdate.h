#pragma once
// KAST: the administrator drives the update program: an update at once (1),
// automatic updates (2) or a reset of its update state (3).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trKelmApplianceSetUpdate : public sessionbase {
public:
    varInt updateSet;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
