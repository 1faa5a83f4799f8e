#pragma once
// G103: accepts an attribute change after the protection checks; nothing is
// changed on disk.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetFileAttributes : public sessionbase {
public:
    varText path;
    varBool normal;     // never filled: travels empty
    varBool directory;  // never filled: travels empty

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
