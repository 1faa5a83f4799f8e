#pragma once
// R101: reads bytes at a 64-bit position through a file handle, bringing the
// stored file's form (plain or container) in line with the encryption policy
// first, or answers placeholder content where the user may not see the file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/base/arriving.h"
#include "vesk/base/error.h"
#include "vesk/base/scratch.h"
#include "vornserver/protocol/sessionbase.h"

namespace vesk::io {
class SplicePipe;
}

namespace vorn {

class session;

// The most one read may ask for.
inline constexpr uint32_t maxReadBytes = 1100000;
// Below this a read's data is copied to the socket: moving it through the
// connection's pipe costs more calls than the copy saves.
inline constexpr uint32_t pipedReadMinimum = 65536;

// The text at the start of placeholder content.
inline constexpr const char* accessModeNotice =
    "Can't read or write content of the file unless you set the file as the 'access mode'.(파일을 '사용모드'로 "
    "전환하기 전에는 읽거나 쓸 수 없습니다.)";

struct readFileAnswer {
    int level = failLevelNone;
    vesk::Error err;
};

// Reads into `out` (replacing its content). `s` is null for the web
// interface, whose request session ID is then checked against `userID` when
// one is given.
readFileAnswer globalReadFile(int64_t handle, const std::string& sessionID, const std::string& userID,
                              const std::string& orgID, uint32_t posLow, uint32_t posHigh, uint32_t bytesToRead,
                              std::string& out, session* s);
// How a read answered in the clear may hand its data on without their
// being all in `into` first.
struct readHandOn {
    // Given (empty), a plain file's data whose pages the pipe can hold are
    // left there instead: `piped` bytes of them, ahead of `out`.
    vesk::io::SplicePipe* pipe = nullptr;
    uint32_t piped = 0;
    // Set when a large read of a kept encrypted file returns while its
    // plaintext is still arriving in `out`: this makes the rest.
    std::unique_ptr<vesk::ArrivingBytes> arriving;
};

// The same read straight into `into`; `out` is the bytes read, in `into`
// (or placeholder content, also kept there), or those `handOn` says.
readFileAnswer globalReadFileInto(int64_t handle, const std::string& sessionID, const std::string& userID,
                                  const std::string& orgID, uint32_t posLow, uint32_t posHigh, uint32_t bytesToRead,
                                  vesk::ScratchBuffer& into, std::string_view& out, session* s,
                                  readHandOn* handOn = nullptr);

// Placeholder content for a read of `bytesToRead` bytes at `offset` through
// `handle`: spaces, with the access-mode notice over the start of the file.
// Never more bytes than the file the handle's open judged has after the
// offset: nothing at or past its end or when its size cannot be read.
std::string readFake(int64_t handle, const std::string& sessionID, uint64_t offset, uint32_t bytesToRead);

class trReadFile : public sessionbase {
public:
    varInt64 handle;
    varText sessionID;
    varInt32 posLow;
    varInt32 posHigh;
    varInt32 bytesToRead;

    varBytesSpliced buffer;  // in the connection's read buffer or pipe: sent from there
    varInt32 bytesRead;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
