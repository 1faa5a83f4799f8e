#pragma once
// ATD1: the approver approves (`approved` exactly "1") or rejects a takeout
// request with a comment, in a transaction of its own.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trApprovalTakeoutDocuments : public sessionbase {
public:
    varInt64 takeoutID;
    varBool approved;
    varText comment;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
