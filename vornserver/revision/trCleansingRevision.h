#pragma once
// R906: deletes one revision of a file (the later ones move down), or all of them.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trCleansingRevision : public sessionbase {
public:
    varText path;
    varInt seq;  // 0: all

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
