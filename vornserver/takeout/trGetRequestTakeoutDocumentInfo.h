#pragma once
// RTD2: the name and size of one archive copy of a request, for its requester
// or its approver, whatever the request's status.

#include "vornserver/takeout/takeoutDocument.h"

namespace vorn {

class trGetRequestTakeoutDocumentInfo : public takeoutDocumentInfo {
public:
    bool process(session& s) override;
};

}  // namespace vorn
