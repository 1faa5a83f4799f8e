#pragma once
// DUF3: finishes the session's upload: the temporary file, brought under the
// encryption policy and given the replaced file's mode and owner, takes the
// target's place in one rename; or, on request, the upload is dropped and the
// target stays as it was.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trFinishDirectUploadFile : public sessionbase {
public:
    varText path;
    varBool neededRemove;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
