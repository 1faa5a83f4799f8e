#pragma once
// LXAT: lists the extended attributes of a server file under their shown names.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trListXAttr : public sessionbase {
public:
    varText path;
    varInt resultValue;
    varBytes list;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
