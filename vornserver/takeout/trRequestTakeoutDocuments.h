#pragma once
// RTD1: asks for approved copies of documents (requestTakeoutDocuments) and
// answers the new request's ID and whether it was approved at once.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trRequestTakeoutDocuments : public sessionbase {
public:
    varText files;
    varText commandSet;
    varText reason;
    varBool proceed;  // read, not used
    varText docIDs;   // read, not used
    varText takeoutID;
    varBool autoApproved;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
