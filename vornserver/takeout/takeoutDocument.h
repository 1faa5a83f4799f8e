#pragma once
// What the four document reads share: a request's parties and a document's
// row read by ID and hash, the archive copy a row names (only inside the
// archive folder), and the two heads their transaction types build on: the
// name-and-size answer (ATDI, RTD2) and the chunk read (RATD, RRTD).
//
// Nothing is kept between requests: every chunk opens the copy, reads and
// closes it, so a client may read the same copy on several connections.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

// The most one chunk read answers, as the file handles' reads: what a client
// asks beyond it is cut, so no request makes the server hold gigabytes.
inline constexpr int32_t takeoutChunkMax = 1100000;

struct takeoutParties {
    int64_t status = 0;
    std::string requester;
    std::string approver;
};

// The request `takeoutID`; an error (the database's, or "no such request")
// when it cannot be read.
vesk::Result<takeoutParties> readTakeoutParties(int64_t takeoutID);

struct takeoutDocumentRow {
    std::string logicalPath;  // what users are shown
    std::string archivePath;  // the copy, as the row names it
};

// The document `hash` of request `takeoutID`; an error (the database's, or
// "no such document") when it cannot be read.
vesk::Result<takeoutDocumentRow> readTakeoutDocumentRow(int64_t takeoutID, int64_t hash);

// The archive copy a row names, cleaned, when it lies in the archive folder
// and no link on its way leads out of it; otherwise the confinement's error.
// A row is data another server or the administration may have written: it
// never opens a file elsewhere.
vesk::Result<std::string> archiveCopyPath(const std::string& archivePath);

// ATDI and RTD2: the name and size of one document of a request.
class takeoutDocumentInfo : public sessionbase {
public:
    varInt64 takeoutID;
    varInt64 hash;
    varText fileName;  // the last element of the logical path
    varInt64 size;     // the archive copy's size in bytes

    void setVars() override;

protected:
    // Fills fileName from the logical path, then size from the copy; a copy
    // that cannot be looked up (or lies outside the archive folder) answers
    // `missing` at error level, filled with the copy's path, the takeout ID,
    // the hash and the error, with fileName still set.
    bool answerInfo(session& s, const takeoutDocumentRow& row, trFormat missing);
};

// RATD and RRTD: one chunk of an archive copy from a 64-bit offset.
class takeoutDocumentRead : public sessionbase {
public:
    varInt64 takeoutID;
    varInt64 hash;
    varInt64 offset;
    varInt32 bytesToRead;  // cut to takeoutChunkMax; below 1 reads nothing
    varBytes buffer;
    varInt32 bytesRead;  // 0 unless the read succeeded

    void setVars() override;

protected:
    // Opens the copy (`cantOpen` at warning level when it cannot be opened or
    // lies outside the archive folder) and answers the chunk at `offset`.
    bool answerChunk(session& s, const std::string& archivePath, trFormat cantOpen);
};

}  // namespace vorn
