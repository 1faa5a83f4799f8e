#pragma once
// FH02: the next entry of the history that the last FH01 built, answered as
// FH01 answers the first.

#include "vornserver/history/trGetFirstFileHistory.h"

namespace vorn {

class trGetNextFileHistory : public trGetFirstFileHistory {
public:
    // FH01's answer without its request.
    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
