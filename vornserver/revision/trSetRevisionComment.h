#pragma once
// R910: sets the comment of one revision.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetRevisionComment : public sessionbase {
public:
    varText path;
    varInt seq;
    varText comment;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
