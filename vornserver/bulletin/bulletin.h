#pragma once
// The notice board: notices with a visibility and an optional last day, paged
// newest first for each reader, and their PDF attachments. It knows nothing of
// HTTP: the web routes hand it the database, the browser's paging state and
// the request's fields, and turn its errors into answers.
//
// Attachments are files on the server's disk below the storage root
// (`service_path`): a path outside it is treated as missing, and a stored path
// that leads outside it is never removed. Office documents are converted to a
// PDF beside themselves and only the PDF is kept. What an attachment's file
// operations read, write and remove is judged for the acting user by the one
// access decision (storage/pathAccess.h) where the files really lie, and a
// folder reached through a symbolic link is refused.
//
// Only a notice's writer changes it, its attachments included; a super login
// changes any (CheckWriter, asked by the callers before such a change).
//
// Failures the caller cannot answer are raised, which ends a web request
// unanswered: the database cannot look the reader's organisation up, count a
// notice or begin a transaction (through checkErr), or a code number cannot be
// drawn (NewCode raises it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/database/xsql.h"
#include "vornserver/storage/pathAccess.h"

namespace vorn::bulletin {

// The error value of every operation; `Code` goes into the answer's "error".
struct BulletinError {
    std::string Cause;
    int Code = 0;

    const std::string& Error() const { return Cause; }
};

// Codes of BulletinError.
inline constexpr int errInvalid = 1;      // bad page request, missing or unreadable expiry date
inline constexpr int errPDFExists = 2;    // the attachment's PDF is there already
inline constexpr int errDatabase = 3;     // the database's text
inline constexpr int errNotFound = 4;     // notice, attachment row or source file
inline constexpr int errConvert = 5;      // no PDF made, or no free attachment name
inline constexpr int errRemoveFile = 6;   // a file could not be removed
inline constexpr int errNotWriter = 7;    // the notice is another user's

// A failed statement: the database's text as it stands.
inline BulletinError databaseError(const vesk::Error& err) { return {err.text(), errDatabase}; }

// An operation's outcome: no value means success.
using MaybeError = std::optional<BulletinError>;

// One page shown: the IDs of its first (highest) and last (lowest) notice; an
// empty page holds 0 and 0.
struct page {
    int64_t startID = 0;
    int64_t endID = 0;
    friend bool operator==(const page&, const page&) = default;
};

// The paging state of one browser session.
struct Session {
    std::string userID;
    bool activeOnly = false;
    int64_t recordsPerPage = 0;
    std::vector<page> pages;  // oldest first
};

// A notice as the pages list it.
struct Record {
    int64_t id = 0;
    int64_t publicType = 0;
    int64_t expireType = 0;
    std::string title;
    std::string createdBy;
    std::string target;
    std::string expireAt;      // "YYYY/MM/DD"; the registration date when there is none
    std::string registeredAt;  // "YYYY/MM/DD"
    std::string modifiedAt;    // "YYYY/MM/DD"; the registration date when never changed
    std::string active;        // "1" active, "0" withdrawn
    std::string context;       // "" when NULL
    int64_t attachFiles = 0;   // number of attachment rows
};

// An attachment row.
struct Attachment {
    int64_t fileID = 0;
    std::string name;
    std::string path;  // the PDF on the server's disk
    int64_t size = 0;
};

// The answer objects, with the keys the front-end reads. An attachment's path
// is shown as clients name it, below the storage root, never as the server's
// disk holds it (a stored path outside the root shows its name alone).
nlohmann::json toJSON(const Record& r);
nlohmann::json toJSON(const Attachment& a);

struct PageResult {
    bool hasMore = false;
    std::vector<Record> records;
    MaybeError err;
};

// The page query under the page operations: at most `count` notices with an
// ID below `startID` (0: from the newest), newest first; with `activeOnly`
// only those `userID` may see today.
struct InquiryResult {
    bool hasMore = false;
    page shown;
    std::vector<Record> records;
    MaybeError err;
};
InquiryResult inquiry(const vesk::xsql::DB& db, const std::string& userID, int64_t startID, int64_t count,
                      bool activeOnly);

// The first page; on success the session starts over with it.
PageResult InquiryStart(const vesk::xsql::DB& db, Session& session, const std::string& userID, int64_t count,
                        bool activeOnly);
// The next older page, appended to the session's pages whatever the outcome
// (an empty page after the last makes the next call start from the newest).
PageResult InquiryNext(const vesk::xsql::DB& db, Session& session);
// The page before the last one (the first again when there is one page);
// `hasMore` is not reported.
PageResult InquiryPrev(const vesk::xsql::DB& db, Session& session);

struct AttachmentsResult {
    std::vector<Attachment> files;
    MaybeError err;
};
AttachmentsResult GetAttachedFiles(const vesk::xsql::DB& db, int64_t bulletinID);

struct NewRecordResult {
    int64_t bulletinID = 0;
    MaybeError err;
};
// `expireAt` ("YYYY/MM/DD" or "YYYY/MM/DD hh:mm:ss") is required and stored
// only with `expireType` 1; `userID` becomes the notice's writer.
NewRecordResult NewRecord(const vesk::xsql::DB& db, const std::string& userID, int64_t publicType, int64_t expireType,
                          const std::string& title, const std::string& expireAt, const std::string& context,
                          const std::string& target);
// Rewrites the notice (its last day only with `expireType` 1); a missing
// notice changes nothing and succeeds.
MaybeError ModifyRecord(const vesk::xsql::DB& db, const std::string& userID, int64_t bulletinID, int64_t publicType,
                     int64_t expireType, const std::string& title, const std::string& expireAt,
                     const std::string& context, const std::string& target);
// `autoRemove` withdraws the notice; otherwise the notice and its attachment
// rows are deleted together (the files stay: RemoveAllAttachedFile).
MaybeError RemoveRecord(const vesk::xsql::DB& db, int64_t bulletinID, bool autoRemove);

struct PathResult {
    std::string path;
    MaybeError err;
};
// A path for a new attachment whose name and PDF twin are both free:
// `sourcePath` itself, else "<prefix>(n)<ext>" for the first free n. Only
// names in a folder `who` (none: a super login) may read count as taken.
PathResult ExamAttachFile(const vesk::xsql::DB& db, const std::optional<pathUser>& who, const std::string& sourcePath);

struct AttachResult {
    int64_t fileID = 0;
    std::string pdfPath;
    MaybeError err;
};
// Causes of AttachFile: the source is missing (errNotFound), and the source
// converted could not be removed (errRemoveFile; the reason follows).
inline constexpr const char* errNoFile = "The file does not exists";
inline constexpr const char* errRemoveSource =
    "Can't remove the attach file of the bulletinboard the file converted to PDF. ";

// Whom the file operations act for: the user, judged by the one access
// decision; none for a super login, which keeps the rights of the server's
// own command line.
using actor = std::optional<pathUser>;

// Attaches the PDF of `sourcePath` (an office document is converted and
// removed, a PDF beside it must not exist yet) to the notice: reading the
// source, and writing the PDF and the source it replaces, are judged for `who`.
AttachResult AttachFile(const vesk::xsql::DB& db, const actor& who, int64_t bulletinID, const std::string& name,
                        const std::string& sourcePath);
// Removes the attachment's file, as a removal by `who`, then its row; the
// path is returned in every case.
PathResult RemoveAttachedFile(const vesk::xsql::DB& db, const actor& who, int64_t bulletinID, int64_t fileID);
// Removes the files of every attachment of the notice, each as a removal by
// `who`, in the order read, stopping at the first that cannot be removed; the
// rows stay.
MaybeError RemoveAllAttachedFile(const vesk::xsql::DB& db, const actor& who, int64_t bulletinID);

// The refusal of a change to the notice by `userID` when another user wrote
// it (errNotWriter, errNotTheWriter); none for its writer, and none when there
// is no such notice (each operation answers that its own way).
inline constexpr const char* errNotTheWriter = "Only the writer of the notice may change it";
MaybeError CheckWriter(const vesk::xsql::DB& db, int64_t bulletinID, const std::string& userID);

}  // namespace vorn::bulletin
