#pragma once
// GXAT: reads one extended attribute of a server file.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetXAttr : public sessionbase {
public:
    varText path;
    varText name;
    varInt resultValue;
    varBytes value;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
