#pragma once
// REAF: takes the access marks off a file.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trResetAccessFile : public sessionbase {
public:
    varText dir;
    varBool processed;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
