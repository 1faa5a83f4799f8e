#pragma once
// MAC5: the raw status of a path (mode bits, links, size, times).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetAttr : public sessionbase {
public:
    varText path;
    varInt32 mode;
    varInt32 link;
    varInt32 lowSize;
    varInt32 highSize;
    varInt32 atime;
    varInt32 mtime;
    varInt32 ctime;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
