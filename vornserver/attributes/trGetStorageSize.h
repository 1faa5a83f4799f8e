#pragma once
// MGSS: size and used bytes of the file system that holds the storage root.

#include <string>

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetStorageSize : public sessionbase {
public:
    varInt64 size;
    varInt64 usedSize;

    void setVars() override;
    bool process(session& s) override;
};

// The size and used bytes from df's output: the second line's second and
// third fields in KiB; a missing or non-numeric field counts 0.
std::pair<int64_t, int64_t> dfSizes(const std::string& dfOutput);

}  // namespace vorn
