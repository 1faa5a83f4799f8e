#pragma once
// R902: how many revisions a file has (its highest number).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetRevisionCount : public sessionbase {
public:
    varText path;
    varInt count;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
