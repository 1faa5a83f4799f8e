#pragma once
// SCAF: makes a file (every file of a folder) a co-authoring file owned by the
// session's user.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetCoauthorFile : public sessionbase {
public:
    varText dir;
    varText sessionID;
    varText owner;
    varBool processed;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
