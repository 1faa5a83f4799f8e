#pragma once
// I101: whether a delete of the path would pass the delete policy (a hint:
// the delete itself checks more).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trIsCanDelete : public sessionbase {
public:
    varText path;
    varBool canDelete;

    void setVars() override;
    bool process(session& s) override;
};

// The prediction for a server path.
bool isCanDelete(session& s, const std::string& path);

}  // namespace vorn
