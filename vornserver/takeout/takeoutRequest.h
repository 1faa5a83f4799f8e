#pragma once
// Takeout requests: a user asks for approved copies of documents, stored ones
// and ones uploaded beforehand from his own machine. Each document is copied
// into the archive folder (office documents also as PDF) with a digest of its
// content and the path users are shown; the approver is found, and the
// request with one row per document is written in one transaction. Then the
// request is approved at once (a supervisor's, or one whose approver approves
// automatically) or the approver is told through the push server and on his
// phone.
//
// A failed request leaves nothing behind: no rows, no archive copies, and the
// uploads it had taken back where they were.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/error.h"

namespace vorn {

class session;

// One entry of a request's files text. Keys are matched without regard to
// letter case (an exact match first); every value is a JSON string.
struct File {
    std::string Path;            // "path": as the client shows it
    std::string ServerPath;      // "server_path": storage-relative, of a stored document
    std::string ServerRealPath;  // "server_real_path": full server path, of a stored document
    std::string Location;        // "location": exactly "domestic" for an uploaded one
    std::string DocID;           // "doc_id": the decimal ID of an uploaded one
};

struct RequestFiles {
    std::vector<File> Files;  // "files"
};

// Reads a request's files text; a text of another shape is an error.
vesk::Result<RequestFiles> decodeRequestFiles(std::string_view text);

// One document on its way into a request.
struct takeoutFile {
    std::string realPath;     // the physical source; an upload's archive copy itself
    std::string archivePath;  // the copy in the archive folder
    std::string PDFPath;      // the copy's PDF rendering, "" when none
    std::string logicalPath;  // what users are shown
    std::string md5;          // hexadecimal digest of the content (file_hash_algorithm)
    int64_t location = 0;     // takeoutServerDocument or takeoutDomesticDocument
    std::string uploadPath;   // an upload's temporary file, where it goes back when the request fails
};

// The record of the stored file `physicalPath` (a full server path), read
// from `source`, the descriptor it was opened and judged by: copied into the
// archive folder, digested as copied, converted to PDF when it is an office
// document, and named by its organisation folder's label. None, with nothing
// left in the archive, when the source is no regular file, cannot be read or
// copied, or lies in no labelled folder.
std::optional<takeoutFile> getTakeoutFile(const std::string& physicalPath, int source);

// Archive copies and PDFs in the archive folder that no request row names, and
// copies a request left half-written, last changed before `changedBefore`:
// what a request that ended with its process left behind. Returns how many
// went; stops early when `stop` is asked.
size_t removeStaleArchiveCopies(std::chrono::system_clock::time_point changedBefore, std::stop_token stop = {});

// Called, when set, where a stored document is exposed to a swap of its
// name: once its name has been judged ("named") and once it has been opened
// and judged where it lies ("opened"), with its full server path. For tests.
inline std::function<void(std::string_view stage, const std::string& path)> takeoutSourceSeam;

// The record of the session's upload `docID`, shown as
// "mac:/<MAC address>/<clientPath>": digested and moved into the archive
// folder. None when the session has no such upload, it cannot be read, or it
// cannot be moved.
std::optional<takeoutFile> getTakeoutDomesticFile(session& s, int32_t docID, const std::string& clientPath);

struct takeoutRequestAnswer {
    std::string failure;     // "" on success
    int64_t takeoutID = -1;  // the new request's ID; -1 on failure
    bool autoApproved = false;
};

// Makes the request of `requesterID` for the documents of `files`. The
// session is needed only for uploaded documents (a web request has none). A
// files text that does not decode, and a database failure, are raised.
takeoutRequestAnswer requestTakeoutDocuments(const std::string& files, const std::string& commandSet,
                                             const std::string& reason, const std::string& requesterID, session* s);

}  // namespace vorn
