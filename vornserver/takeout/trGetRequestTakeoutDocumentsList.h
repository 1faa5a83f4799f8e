#pragma once
// RTDL: the takeout requests the user requested or decides, as a JSON list.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetRequestTakeoutDocumentsList : public sessionbase {
public:
    varText takeoutIDs;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
