#pragma once
// LP05: every lock of the session's user, in one array.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetUserLockFiles : public sessionbase {
public:
    varArray lockFiles;
    varText path;   // element of a row
    varText since;  // element of a row

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
