#pragma once
// R901: a client saves the current content of a file as a new revision.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trCreateRevision : public sessionbase {
public:
    varText path;
    varText comment;
    varInt version;  // the revision made, -1 when the content was unchanged

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
