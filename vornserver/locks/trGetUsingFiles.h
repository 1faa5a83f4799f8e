#pragma once
// QU01: the files the session's user has locked or holds for writing, less
// those some session still counts as created.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetUsingFiles : public sessionbase {
public:
    varInt count;
    varText files;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
