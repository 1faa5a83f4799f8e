#pragma once
// DUF1: starts the upload of a whole file. The chunks go to a temporary
// sibling of the target named in the session's upload slot; the stored file
// is replaced only when DUF3 finishes the upload.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trCreateDirectUploadFile : public sessionbase {
public:
    varText path;   // the client path of the target
    varInt64 size;  // the size the client announces

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
