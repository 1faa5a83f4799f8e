#pragma once
// FVH2: the next reader of the view history, answered as FVH1 answers the
// first.

#include "vornserver/history/trGetFirstFileViewHistory.h"

namespace vorn {

class trGetNextFileViewHistory : public trGetFirstFileViewHistory {
public:
    bool process(session& s) override;
};

}  // namespace vorn
