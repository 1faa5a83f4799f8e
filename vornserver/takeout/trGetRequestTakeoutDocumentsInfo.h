#pragma once
// RTDI: one takeout request with its files, as JSON, for its requester or
// its approver.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetRequestTakeoutDocumentsInfo : public sessionbase {
public:
    varInt64 takeoutID;
    varText info;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
