#pragma once
// R904: a client rolls a file back to one of its revisions.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trBackToRevision : public sessionbase {
public:
    varText path;
    varInt seq;
    varInt version;  // the revision that now holds the content the file had

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
