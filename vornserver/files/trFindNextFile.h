#pragma once
// F102: answers the next entry of an open listing that the listing filter
// passes; the listing is dropped when none is left.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trFindNextFile : public sessionbase {
public:
    varInt32 handle;

    varBool found;
    varText name;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
