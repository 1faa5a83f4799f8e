#pragma once
// I101: whether a delete of the path would pass the delete policy (a hint:
// the delete itself checks more).

#include "vesk/util/path.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trIsCanDelete : public sessionbase {
public:
    varText path;
    varBool canDelete;

    void setVars() override;
    bool process(session& s) override;
};

// The prediction for a server path, given with its resolved and entry forms.
bool isCanDelete(session& s, const vesk::ConfinedPath& forms);
// The same for a confined server path alone: its forms are resolved here.
bool isCanDelete(session& s, const std::string& path);

}  // namespace vorn
