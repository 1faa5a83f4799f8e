#pragma once
// LP04: the next entry of the lock cursor that LP03 filled.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetNextLockFile : public sessionbase {
public:
    varText filePath;
    varText userID;
    varText userName;
    varText since;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
