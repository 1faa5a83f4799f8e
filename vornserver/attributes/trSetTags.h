#pragma once
// TAGS: replaces the whole tag set of a file in one database transaction.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetTags : public sessionbase {
public:
    varText path;
    varText tags;  // tokens joined with ","; empty tokens are kept

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
