#pragma once
// RXAT: removes one extended attribute of a server file.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trRemoveXAttr : public sessionbase {
public:
    varText path;
    varText name;
    varInt resultValue;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
