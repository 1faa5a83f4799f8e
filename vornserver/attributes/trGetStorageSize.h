#pragma once
// MGSS: size and used bytes of the file system that holds the storage root.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetStorageSize : public sessionbase {
public:
    varInt64 size;
    varInt64 usedSize;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
