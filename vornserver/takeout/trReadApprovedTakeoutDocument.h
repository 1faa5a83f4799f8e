#pragma once
// RATD: one chunk of an archive copy of an approved request, for its
// requester only.

#include "vornserver/takeout/takeoutDocument.h"

namespace vorn {

class trReadApprovedTakeoutDocument : public takeoutDocumentRead {
public:
    bool process(session& s) override;
};

}  // namespace vorn
