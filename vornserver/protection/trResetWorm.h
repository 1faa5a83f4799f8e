#pragma once
// MSRW: wipes the storage root (entries whose names begin with "." stay)
// with a valid one-time passcode; the edition mode only.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trResetWorm : public sessionbase {
public:
    varText passcode;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
