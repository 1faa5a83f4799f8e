#pragma once
// ICAF: whether a file is a co-authoring file, and whose mark it is.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trIsCoauthorFile : public sessionbase {
public:
    varText dir;
    varText sessionID;
    varText owner;
    varBool coauthorFile;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
