#pragma once
// TRCT: the POSIX-style truncate of a file by path, with a numeric result.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trTruncate : public sessionbase {
public:
    varText path;
    varInt64 offset;  // the new length

    varInt resultValue;  // 0 done, -1 refused

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
