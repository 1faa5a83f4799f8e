#pragma once
// TAGG: the tags of a file, joined with ",".

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetTags : public sessionbase {
public:
    varText path;
    varText tags;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
