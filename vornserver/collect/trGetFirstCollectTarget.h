#pragma once
// CT01: reloads the collect targets into the session and answers the first.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetFirstCollectTarget : public sessionbase {
public:
    varInt collectType;
    varText value;
    varBool exists;

    void setVars() override;
    bool process(session& s) override;
};

// The session's next collect target into the three variables (CT01 and CT02).
void nextCollectTarget(session& s, varInt& collectType, varText& value, varBool& exists);

}  // namespace vorn
