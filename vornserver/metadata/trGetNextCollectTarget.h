#pragma once
// CT02: the next collect target of the session's list.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetNextCollectTarget : public sessionbase {
public:
    varInt collectType;
    varText value;
    varBool exists;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
