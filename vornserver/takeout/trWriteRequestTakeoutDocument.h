#pragma once
// WTDD: writes one chunk of a client-local document into the temporary file
// RTDD reserved, at a 64-bit offset. Chunks may come in any order.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trWriteRequestTakeoutDocument : public sessionbase {
public:
    varInt32 docID;
    varInt64 offset;
    varBytesRef buffer;  // into the request's packet: no copy of the data
    varInt32 bytesToWrite;
    varInt32 bytesWrote;  // 0 unless the whole chunk was written as announced

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
