#pragma once
// KSP2: writes a buffer of a collector upload at a 64-bit position.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trWritePrivateFile : public sessionbase {
public:
    varInt32 posLow;
    varInt32 posHigh;
    varBytes buffer;
    varInt32 bytesToWrite;
    varInt32 bytesWrote;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
