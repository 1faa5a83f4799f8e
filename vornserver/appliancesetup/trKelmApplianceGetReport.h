#pragma once
// KARP: the report messages waiting in the table `report`, oldest first, as
// one JSON text; an administrator's reading removes exactly the messages it
// was given, so a message written meanwhile waits for the next reading.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trKelmApplianceGetReport : public sessionbase {
public:
    varText report;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
