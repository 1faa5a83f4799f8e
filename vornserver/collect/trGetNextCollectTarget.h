#pragma once
// CT02: the next collect target of the session's list, answered as CT01 answers
// the first.

#include "vornserver/collect/trGetFirstCollectTarget.h"

namespace vorn {

class trGetNextCollectTarget : public trGetFirstCollectTarget {
public:
    bool process(session& s) override;
};

}  // namespace vorn
