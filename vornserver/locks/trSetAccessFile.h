#pragma once
// SEAF: gives the session's user the access mark of a file that has none yet.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetAccessFile : public sessionbase {
public:
    varText dir;
    varBool processed;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
