#pragma once
// S103: sets the length of a file by path (no handle), of the plain file or of
// a container's plaintext. TRCT shares the work with its own texts.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class session;

// The refusal texts of one of the two transactions.
struct endOfFileTexts {
    const char* worm;
    const char* frozen;
    const char* readonly;
    const char* failed;  // the size change failed: path, length, error
};

struct endOfFileAnswer {
    bool invalid = false;  // an empty path or one outside the storage root
    int level = failLevelNone;
    vesk::Error err;
};

// Sets the length of the file the client path names, after the checks in
// their order: storage root, secret-folder access, write-once store and
// frozen folders, read-only drive, other users' holds and locks.
endOfFileAnswer setEndOfFile(session& s, const std::string& clientPath, uint64_t length, const endOfFileTexts& texts);

class trSetEndOfFile : public sessionbase {
public:
    varText path;
    varInt32 sizeLow;
    varInt32 sizeHigh;
    varInt64 ticketID;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
