#pragma once
// DDF2: one chunk of the session's download, from a 64-bit position. A file
// stored as a container comes plain, read through the container; a plain file
// under an active encryption policy is converted first and read the same way.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trReadDirectDownloadFile : public sessionbase {
public:
    varInt64 pos;
    varInt32 bytesToRead;
    varBytes buffer;
    varInt32 bytesRead;  // 0 unless the read succeeded

    void setVars() override;
    bool process(session& s) override;

private:
    bool readStored(session& s, const std::string& file);
    // `converted`: the file was plain and has just been converted; any
    // failure then ends the connection without an answer.
    bool readContainer(session& s, const std::string& file, bool converted);
};

}  // namespace vorn
