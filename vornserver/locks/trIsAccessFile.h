#pragma once
// ISAF: whether the session's user holds an access mark on a file.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trIsAccessFile : public sessionbase {
public:
    varText dir;
    varBool accessFile;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
