#pragma once
// SXAT: creates or replaces one extended attribute of a server file.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetXAttr : public sessionbase {
public:
    varText path;
    varText name;
    varBytes value;
    varInt flags;  // read, not used: the set always creates or replaces
    varInt resultValue;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
