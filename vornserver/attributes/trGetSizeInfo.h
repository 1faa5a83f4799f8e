#pragma once
// G102: free, total and used size of a path, each as two 32-bit halves.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetSizeInfo : public sessionbase {
public:
    varText dir;
    varInt32 freeSizeLow;
    varInt32 freeSizeHigh;
    varInt32 totalSizeLow;
    varInt32 totalSizeHigh;
    varInt32 usedSizeLow;
    varInt32 usedSizeHigh;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
