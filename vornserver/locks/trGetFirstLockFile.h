#pragma once
// LP03: takes a snapshot of the locks (and, on request, the holds) under a path
// prefix into the session's lock cursor and hands out its first entry.

#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetFirstLockFile : public sessionbase {
public:
    varText path;
    varBool includeInstantLock;
    varText filePath;
    varText userID;
    varText userName;
    varText since;

    void setVars() override;
    bool process(session& s) override;
};

// One entry of the lock cursor into the four answer fields of LP03 and LP04.
void handOutLockFile(const resultLockFile& entry, varText& filePath, varText& userID, varText& userName,
                     varText& since);

}  // namespace vorn
