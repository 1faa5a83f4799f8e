#pragma once
// RCAF: takes the co-authoring mark off a file, whoever set it.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trReleaseCoauthorFile : public sessionbase {
public:
    varText dir;
    varText sessionID;
    varBool processed;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
