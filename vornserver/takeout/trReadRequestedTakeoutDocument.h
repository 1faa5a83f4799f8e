#pragma once
// RRTD: one chunk of an archive copy of a request, for its requester or its
// approver, whatever the request's status.

#include "vornserver/takeout/takeoutDocument.h"

namespace vorn {

class trReadRequestedTakeoutDocument : public takeoutDocumentRead {
public:
    bool process(session& s) override;
};

}  // namespace vorn
