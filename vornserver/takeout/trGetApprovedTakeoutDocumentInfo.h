#pragma once
// ATDI: the name and size of one archive copy of an approved request, for its
// requester only.

#include "vornserver/takeout/takeoutDocument.h"

namespace vorn {

class trGetApprovedTakeoutDocumentInfo : public takeoutDocumentInfo {
public:
    bool process(session& s) override;
};

}  // namespace vorn
