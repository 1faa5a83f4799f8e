#pragma once
// W101: writes bytes at a 64-bit position through a file handle, bringing the
// stored file's form (plain or container) in line with the encryption policy
// first.

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class requestStream;
class session;

struct writeFileAnswer {
    int32_t bytesWrote = 0;
    int level = failLevelNone;
    vesk::Error err;
};

// With `stream` the data is still arriving there (`buffer` is empty): a
// plain file takes it piece by piece as it comes, and `bytesToWrite` is the
// frame's last field, read after the data.
writeFileAnswer globalWriteFile(int64_t handle, const std::string& sessionID, uint32_t posLow, uint32_t posHigh,
                                std::string_view buffer, int32_t bytesToWrite, session* s,
                                requestStream* stream = nullptr);

class trWriteFile : public sessionbase {
public:
    varInt64 handle;
    varText sessionID;
    varInt32 posLow;
    varInt32 posHigh;
    varBytesRef buffer;  // into the request's packet, or still arriving: no copy of the data
    varInt32 bytesToWrite;

    varInt32 bytesWrote;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
