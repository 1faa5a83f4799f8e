#pragma once
// DUF2: one chunk of the session's upload written at its 64-bit position into
// the upload's temporary file.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trWriteDirectUploadFile : public sessionbase {
public:
    varInt64 pos;
    varBytes buffer;
    varInt32 bytesWrote;  // 0 unless the whole chunk was written

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
