/*
 * Turns a client's list of files into a takeout request: archive copies on disk, a takeout_master
 * row and one takeout_files row per file. requestTakeoutDocuments decodes the list, takes in the
 * files one by one (stored ones are copied through a checked descriptor, uploads are moved), finds
 * the approver, and writes the rows in one transaction that also carries an automatic approval or
 * the approver's notice. Until the commit the files belong to a madeFiles object, which undoes
 * them on every way out. removeStaleArchiveCopies later sweeps up files that no row names.
 */
#include "vornserver/takeout/takeoutRequest.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/database/prepare.h"
#include "vesk/files/files.h"
#include "vesk/json/json.h"
#include "vesk/pdf/pdf.h"
#include "vesk/util/path.h"
#include "vesk/util/uuid.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/newCode.h"
#include "vornserver/core/util.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/folderPaths.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/takeout/takeoutApproval.h"

namespace vorn {

namespace {

// The converter gets this long, whatever pdf_convert_timeout says.
constexpr int64_t pdfConvertSeconds = 30;

// Compared with the dot and without regard to case, so ".DOCX" matches.
const char* const officeExtensions[] = {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".hwp"};

// Folds byte by byte. The casts are needed because tolower is undefined for negative values, which
// a plain char can hold in non-ASCII text.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

vesk::Error shapeError(const std::string& what) {
    return vesk::fail(fmt::sprintf("The takeout files text is not valid: %s", what));
}

// The member of `object` that names `field`: the key spelled exactly, else
// the first that equals it without regard to case. Every such member must
// hold a value of `kind` or null.
vesk::Result<const nlohmann::json*> member(const nlohmann::json& object, std::string_view field,
                                           nlohmann::json::value_t kind) {
    const nlohmann::json* exact = nullptr;
    const nlohmann::json* folded = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!equalFold(it.key(), field)) continue;
        // Checked before a member is chosen, so a "PATH" holding a number fails the text even when
        // a good "path" stands beside it.
        if (it->type() != kind && !it->is_null()) {
            return {nullptr, shapeError(fmt::sprintf("'%s' has a value of the wrong kind", it.key()))};
        }
        if (it.key() == field) {
            exact = &*it;
        } else if (!folded) {
            // The library keeps keys sorted, so the first is the lowest by bytes: of "Path" and
            // "PATH" it is "PATH", whatever order the client wrote.
            folded = &*it;
        }
    }
    // Null without an error when no key matches; callers must test the pointer.
    return {exact ? exact : folded, {}};
}

// A missing or null member leaves `out` as it was, which for a fresh File is empty.
vesk::Error readText(const nlohmann::json& object, std::string_view field, std::string& out) {
    auto found = member(object, field, nlohmann::json::value_t::string);
    if (found.err) return found.err;
    if (found.value && found.value->is_string()) out = found.value->get<std::string>();
    return {};
}

// Any setting but "RMD160" means SHA-256. The result goes into the field and column called md5,
// whatever the algorithm. An empty digest counts as a failure to the callers.
std::string digestOf(const std::string& path) {
    return common.VornServerInfo.ServerInfo.FileHashAlgorithm == "RMD160" ? vesk::FileRMD160(path)
                                                                          : vesk::FileSHA256(path);
}

const std::string& archiveFolder() { return common.VornServerInfo.KelmSInfo.TakeoutArchivePath; }

constexpr size_t archiveBlockSize = 64 * 1024;

// A fresh name in the archive folder: "takeout_<Unix ns><ext>".
std::string archiveName(const std::string& ext) {
    return vesk::JoinPath(archiveFolder(), vesk::MakeUniqueName("takeout_") + ext);
}

// From the last "." of the last element, as written; "" without one.
std::string extensionOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/a.b/c" has no extension, while
    // "/a/x.tar.gz" has ".gz".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot);
}

bool officeDocument(const std::string& ext) {
    for (const char* office : officeExtensions) {
        if (equalFold(ext, office)) return true;
    }
    return false;
}

// Takes the error code instead of throwing, so a destructor may call it. An empty path stands for
// a file that was not made, such as the PDF of a text file.
void removeQuietly(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// The path users are shown for a stored file: the display label of the
// innermost organisation folder holding it, joined with the rest of its path.
std::optional<std::string> logicalPathOf(const std::string& physicalPath) {
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    std::string parent = vesk::NewPath(physicalPath).ParentPath();
    std::string file = physicalPath;
    // With a root of "/srv", "/srv/Org/Sales/q1/a.txt" becomes "/Org/Sales/q1/a.txt", the form the
    // folder table is compared in. A root of "/" is left alone, since cutting its one character
    // would take the leading slash.
    if (root != "/" && vesk::PathWithin(root, parent)) {
        parent.erase(0, root.size());
        file.erase(0, root.size());
    }
    loadFolderPaths();
    // `label` will point into this table, so it has to be held until the path is joined.
    const auto labels = currentFolderPaths();
    std::string key;
    const std::string* label = nullptr;
    for (const auto& [folder, display] : *labels) {
        // Whole elements only: "/c/Org/Sales" holds "/c/Org/Sales/x", not "/c/Org/Sales2/x".
        const std::string clean = vesk::CleanPath(folder);
        if (!vesk::PathWithin(clean, parent)) continue;
        // All folders that pass hold the same parent, so the longest is the innermost:
        // "/Org/Sales" wins over "/Org".
        if (!label || clean.size() > key.size()) {
            key = clean;
            label = &display;
        }
    }
    // A folder with an empty label counts as not found, even if an outer folder has one.
    if (!label || label->empty()) {
        warnlog.Printf("Requested takeout the document '%s' but couldn't found the folder path or folder label name",
                       physicalPath);
        return std::nullopt;
    }
    // With the key "/Org/Sales", the file "/Org/Sales/q1/a.txt" leaves "/q1/a.txt" to join to the
    // label.
    return vesk::JoinPath(*label, std::string_view(file).substr(key.size()));
}

// A request's decimal document ID; anything else names no document (0).
int32_t docIDOf(const std::string& text) {
    std::string_view digits = text;
    // from_chars takes no plus sign, so one is dropped here: "+12" gives 12. "12x", " 12", an
    // empty text and 2147483648, which overflows, all give 0.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return id;
}

// A stored document opened for a request: the clean path its entry names and
// the descriptor everything is read from.
struct storedSource {
    std::string path;
    vesk::UniqueFd fd;
};

// The stored file a server entry names, when it lies in the storage (no ".."
// or link leads out), exists and may be read by the requester, as named and
// where the file opened really lies; it is opened once, beneath the root with
// no link followed, and judged by that descriptor, so a name swapped for a
// link after the check leads nowhere else.
std::optional<storedSource> storedDocument(const File& entry, const pathUser& who) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    // The real path decides when both are given; the server path is used when that is empty.
    auto path = entry.ServerRealPath.empty() ? vesk::ConfinePath(root, entry.ServerPath)
                                             : vesk::ConfineFullPath(root, entry.ServerRealPath);
    if (path.err) return std::nullopt;
    // Refused as if missing, so a request cannot tell what it may not see.
    if (judgePath(who, path.value, pathUse::read) != pathRefusal::none) return std::nullopt;
    if (takeoutSourceSeam) takeoutSourceSeam("named", path.value);
    // O_NONBLOCK keeps a FIFO without a writer from holding up the request, and O_NOCTTY keeps a
    // terminal from becoming the server's own. Whether it is a regular file is settled in
    // copyToArchive.
    vesk::UniqueFd fd = vesk::OpenBeneath(root, path.value, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::nullopt;
    auto opened = vesk::OpenedPath(root, fd.get());
    // Judged again by where the descriptor lies, since the name may have come to mean another file
    // after the first check.
    if (opened.err || judgePath(who, opened.value, pathUse::read) != pathRefusal::none) return std::nullopt;
    if (takeoutSourceSeam) takeoutSourceSeam("opened", path.value);
    // The path goes out as the entry named it, while the bytes come from the descriptor; reopening
    // the path would undo the checks above.
    return storedSource{std::move(path.value), std::move(fd)};
}

// Copies all of `source` from its start into a fresh temporary sibling in the
// archive folder, flushed, and renames it to `archivePath`: the archive never
// holds a cut copy under a request's name. The digest is taken of the bytes
// copied, so it is the archive copy's.
std::optional<std::string> copyToArchive(int source, const std::string& archivePath) {
    struct stat st {};
    // Asked of the descriptor, so the answer is about the file that will be read. Folders, FIFOs
    // and devices end here.
    if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::string temp = vesk::files::TemporarySiblingPath(archivePath);
    // O_EXCL makes the open fail if the name is taken, so an existing file is not overwritten.
    vesk::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::nullopt;
    bool copied = true;
    std::vector<char> buffer(archiveBlockSize);
    for (int64_t at = 0;;) {
        // Reads at a given offset, so the descriptor's own position neither matters nor moves.
        auto n = vesk::io::PreadFull(source, buffer.data(), buffer.size(), at);
        if (n.err) {
            copied = false;
            break;
        }
        if (n.value == 0) break;
        if (vesk::io::WriteAll(out.get(), std::string_view(buffer.data(), n.value))) {
            copied = false;
            break;
        }
        at += static_cast<int64_t>(n.value);
        // A short block is the last. A file of 150 KiB takes blocks of 64, 64 and 22 KiB and stops
        // here; one of 128 KiB fills two blocks and stops at the empty read above.
        if (n.value < buffer.size()) break;
    }
    // Flushed before the rename, so the final name does not stand for bytes that are still
    // unwritten.
    copied = copied && ::fsync(out.get()) == 0;
    // close comes first in the expression so that it runs after a failure too; its own error
    // counts as a failed copy.
    copied = out.close() && copied;
    std::string digest = copied ? digestOf(temp) : std::string();
    // An empty digest stands for any failure so far, in copying, flushing, closing or hashing, so
    // this one branch clears up after all of them.
    if (digest.empty() || std::rename(temp.c_str(), archivePath.c_str()) != 0) {
        removeQuietly(temp);
        vesk::files::ForgetTemporarySibling(temp);
        return std::nullopt;
    }
    vesk::files::ForgetTemporarySibling(temp);
    return digest;
}

// The archive copies of one request. Unless the request stands, they go
// again: copies and PDFs are removed, uploads go back to where they were
// (their IDs still name them), so the client may ask once more.
class madeFiles {
public:
    madeFiles() = default;
    madeFiles(const madeFiles&) = delete;
    madeFiles& operator=(const madeFiles&) = delete;
    ~madeFiles() {
        if (kept_) return;
        for (const takeoutFile& f : files_) {
            // uploadPath is set for moved uploads alone, so it tells the two kinds apart.
            if (!f.uploadPath.empty()) {
                // An upload that cannot go back is removed, so that no file without a request
                // stays in the archive.
                if (std::rename(f.archivePath.c_str(), f.uploadPath.c_str()) != 0) removeQuietly(f.archivePath);
                continue;
            }
            removeQuietly(f.archivePath);
            removeQuietly(f.PDFPath);
        }
    }

    void add(const takeoutFile& f) { files_.push_back(f); }
    // To be called once the rows are committed; from then on they name the files.
    void keep() { kept_ = true; }

private:
    std::vector<takeoutFile> files_;
    bool kept_ = false;
};

// The request ID is -1 because none was made.
takeoutRequestAnswer refused(std::string text) { return {std::move(text), -1, false}; }

struct requesterInfo {
    bool supervisor = false;
    std::string orgID;
};

requesterInfo readRequester(const std::string& userID) {
    auto [row, err] = common.db.QueryCol(
        "select ifnull(is_supervisor, 0) = 1, ifnull(oi_orgid, '') from user_info where ui_userid = ?", userID);
    checkErr(err);
    return {row.Int64At(0) == 1, row.StringAt(1)};
}

struct approverInfo {
    std::string userID;  // empty: none
    bool automatic = false;
    std::string comment;  // of an automatic approval
};

// Tries in order: a supervisor approves alone; else a user of the requester's organisation with
// the 32 bit set in ui_level (33 and 48 have it, 16 does not); then that approver's agent, if
// there is one, takes the place. An empty userID in the result means nobody was found, and the
// caller refuses.
approverInfo findApprover(const std::string& requesterID, const requesterInfo& requester) {
    approverInfo a;
    if (requester.supervisor) {
        tracelog.Printf(
            "Detected the requested user (%s) is a supervisor. The request will be approved automatically as "
            "approver is him or herself.",
            getUserName(requesterID));
        return {requesterID, true, ""};
    }
    // No order: the first approver the database returns decides.
    auto [row, err] = common.db.QueryCol(
        "select ui_userid, ifnull(ui_auto_approval, 0) = 1, ifnull(ui_auto_approve_comment, '') from user_info "
        "where oi_orgid = (select oi_orgid from user_info where ui_userid = ?) and (ifnull(ui_level, 0) & 32) = 32 "
        "limit 1",
        requesterID);
    checkErr(err);
    a.userID = row.StringAt(0);
    a.automatic = row.Int64At(1) == 1;
    a.comment = row.StringAt(2);
    // Without an approver there is nobody an agent could stand in for.
    if (a.userID.empty()) return a;

    auto [agent, agentErr] =
        common.db.QueryCol("select ifnull(agent, '') from takeout_agent where approver = ? limit 1", a.userID);
    checkErr(agentErr);
    if (!agent.StringAt(0).empty()) {
        tracelog.Printf("Detected the agent (%s) will be approver on behalf of (%s)", getUserName(agent.StringAt(0)),
                        getUserName(a.userID));
        a.userID = agent.StringAt(0);  // the delegator's automatic approval and comment stay
    }
    return a;
}

// Runs inside the request's open transaction. What the two sends return is ignored, but a failed
// read of the phone's data is raised and so takes the whole request back.
void notifyApprover(const vesk::xsql::DB& tx, int64_t takeoutID, const std::vector<takeoutFile>& records,
                    const std::string& reason, const std::string& requesterID, const std::string& approverID) {
    const std::string requesterName = getUserName(requesterID);
    nlohmann::json files = nlohmann::json::array();
    for (const takeoutFile& f : records) {
        // The same hash of the same path as in the takeout_files row, so the receiver can ask for
        // a file by it.
        files.push_back(takeoutMessageFile(int64_t{stringHash(f.realPath)}, f.location, f.logicalPath));
    }
    const config::kelmS& k = common.VornServerInfo.KelmSInfo;
    const nlohmann::json message = {
        {"approver_user_id", approverID},
        {"approver_user_name", getUserName(approverID)},
        {"command", "request_takeout_documents"},
        {"files", std::move(files)},
        {"internal_push", true},
        {"reason", reason},
        {"requester_user_id", requesterID},
        {"requester_user_name", requesterName},
        {"server_address", k.RepresentedServerAddress},
        {"service_port", k.RepresentedServicePort},
        {"takeout_id", takeoutID},
    };
    // Neither the post nor the phone's push decides the request.
    (void)postPush(approverID, message);

    auto [phone, err] = tx.QueryCol(
        "select ifnull(ui_android_push_id, ''), ifnull(ui_android_language, '') from user_info where ui_userid = ?",
        approverID);
    checkErr(err);
    const std::string pushID = phone.StringAt(0);
    // Without a push ID there is no phone to reach; the post above has gone out already.
    if (pushID.empty()) return;
    // Any other value, an unset language included, gets the Korean text.
    const bool english = phone.StringAt(1) == "english";
    const std::string title = english ? "Requested the takeout documents" : "문서반출이 요청되었습니다";
    const std::string text =
        english ? fmt::sprintf("%s requested the takeout for %d document(s)", requesterName, records.size())
                : fmt::sprintf("%s님이 %d개의 문서에 대해 반출을 요청했습니다", requesterName, records.size());
    (void)pushNotification(pushID, "takeout", takeoutID, title, text);
}

}  // namespace

// A null document and a missing or null "files" all give an empty list, not an error. Wrong kinds
// are errors, and the first one ends the decoding.
vesk::Result<RequestFiles> decodeRequestFiles(std::string_view text) {
    RequestFiles out;
    auto doc = vesk::json::Decode(text);
    if (doc.err) return {{}, shapeError(doc.err.text())};
    if (doc.value.is_null()) return {std::move(out), {}};
    if (!doc.value.is_object()) return {{}, shapeError("it is not an object")};
    auto files = member(doc.value, "files", nlohmann::json::value_t::array);
    if (files.err) return {{}, files.err};
    if (!files.value || files.value->is_null()) return {std::move(out), {}};
    for (const nlohmann::json& item : *files.value) {
        File f;
        // A null item still yields a File with empty fields, so the list keeps its length; such an
        // entry has no server path and is refused later with "Can't find some file(s)".
        if (!item.is_null()) {
            if (!item.is_object()) return {{}, shapeError("a file is not an object")};
            // Pairs each key with the member it fills, so one loop reads them all under the same
            // rules.
            for (auto [field, into] : {std::pair{"path", &f.Path}, std::pair{"server_path", &f.ServerPath},
                                       std::pair{"server_real_path", &f.ServerRealPath},
                                       std::pair{"location", &f.Location}, std::pair{"doc_id", &f.DocID}}) {
                if (vesk::Error err = readText(item, field, *into)) return {{}, err};
            }
        }
        out.Files.push_back(std::move(f));
    }
    return {std::move(out), {}};
}

// Copies first, then converts the copy, then looks up the shown path. `source` is read through its
// descriptor, while `physicalPath` serves for the extension, the logical path and the record.
std::optional<takeoutFile> getTakeoutFile(const std::string& physicalPath, int source) {
    takeoutFile f;
    f.location = takeoutServerDocument;
    f.realPath = physicalPath;
    const std::string ext = extensionOf(physicalPath);
    f.archivePath = archiveName(ext);
    auto digest = copyToArchive(source, f.archivePath);
    if (!digest) return std::nullopt;
    f.md5 = std::move(*digest);
    if (officeDocument(ext)) {
        // A PDF is optional: when the conversion fails, a warning is logged and the request goes
        // on with an empty PDFPath.
        auto pdf = vesk::pdf::ConvertSelf(f.archivePath, pdfConvertSeconds);
        if (pdf.ok()) {
            f.PDFPath = pdf.value;
            tracelog.Printf("Converted the takeout document '%s' to '%s'", f.archivePath, f.PDFPath);
        } else {
            warnlog.Println(pdf.err.text());
        }
    }
    auto logical = logicalPathOf(physicalPath);
    if (!logical) {
        // The caller has not yet taken these files into its madeFiles, so they must be removed
        // here.
        removeQuietly(f.archivePath);
        removeQuietly(f.PDFPath);
        return std::nullopt;
    }
    f.logicalPath = std::move(*logical);
    return f;
}

// Moves an upload instead of copying it. The session finds the file by `docID`; `clientPath` goes
// into the shown path and does not choose what is read.
std::optional<takeoutFile> getTakeoutDomesticFile(session& s, int32_t docID, const std::string& clientPath) {
    takeoutFile f;
    f.location = takeoutDomesticDocument;
    f.logicalPath = vesk::JoinPath(fmt::sprintf("mac://%s//", s.macAddress), clientPath);
    const std::string upload = s.getTakeoutDomesticDocument(docID);
    if (upload.empty()) return std::nullopt;
    // Taken before the move, so a file that cannot be hashed stays where the client put it.
    f.md5 = digestOf(upload);
    if (f.md5.empty()) return std::nullopt;
    f.archivePath = archiveName("");
    // An upload has no path in the storage, so the archive path stands in. The hash recorded for
    // the file is therefore that of its archive name.
    f.realPath = f.archivePath;
    if (std::rename(upload.c_str(), f.archivePath.c_str()) != 0) {
        warnlog.Printf("Can't move the takeout document '%s' to '%s'", upload, f.archivePath);
        return std::nullopt;
    }
    // Set after the move has succeeded; it is what lets madeFiles put the upload back.
    f.uploadPath = upload;
    return f;
}

// Collects old files by name and age, strikes out those the rows name and deletes the rest. The
// age limit has to cover the time a running request takes, since its copies are there before its
// rows are committed. The folder is read before the rows, so a copy recorded in between is still
// found and kept. Returns how many files were deleted.
size_t removeStaleArchiveCopies(std::chrono::system_clock::time_point changedBefore, std::stop_token stop) {
    const std::string& folder = archiveFolder();
    if (folder.empty()) return 0;
    auto names = vesk::files::ReadNamesNoFollow(folder);
    if (names.err) return 0;
    // The copies a request makes ("takeout_<ns><ext>", its PDF beside it) and
    // their unfinished siblings; the uploads' folder is no copy.
    std::set<std::string> stale;
    size_t removed = 0;
    for (const std::string& name : names.value) {
        const bool sibling = vesk::files::TemporarySiblingName(name);
        if (!sibling && !name.starts_with("takeout_")) continue;
        const std::string path = vesk::JoinPath(folder, name);
        struct stat st {};
        // lstat does not follow links, so links and folders are passed over.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A file changed exactly at the limit stays.
        if (changed >= changedBefore) continue;
        // Rows name finished copies, so for an unfinished sibling age alone decides.
        if (sibling) {
            if (::unlink(path.c_str()) == 0) ++removed;
            continue;
        }
        stale.insert(path);
    }
    if (stale.empty()) return removed;
    // One pass over the rows: every path a row names keeps its file.
    auto [rows, err] = common.db.Query(
        "select ifnull(archive_path, ''), ifnull(pdf_path, ''), ifnull(path, '') from takeout_files");
    // Without the rows, every candidate would look left over, so a failed query deletes nothing
    // more.
    if (err) {
        errlog.Printf("Can't read the takeout files to find archive copies left over. error: %s", err.text());
        return removed;
    }
    while (rows.Next()) {
        // A stop in mid-scan must leave before the deletions, as the set still holds files that
        // later rows may name.
        if (stop.stop_requested()) return removed;
        // Cleaned so that a row's spelling, such as a doubled slash, matches the joined path in
        // the set.
        for (int i = 0; i < 3; ++i) stale.erase(vesk::CleanPath(rows.StringAt(i)));
    }
    for (const std::string& path : stale) {
        // What is left at a stop can be found again by a later run, since it is still on disk and
        // named by no row.
        if (stop.stop_requested()) break;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

// A returned text is a refusal to show the user; failed queries and an unreadable `files` text are
// raised instead. `s` may be null as long as no entry is domestic.
takeoutRequestAnswer requestTakeoutDocuments(const std::string& files, const std::string& commandSet,
                                             const std::string& reason, const std::string& requesterID, session* s) {
    auto request = decodeRequestFiles(files);
    checkErr(request.err);
    const requesterInfo requester = readRequester(requesterID);

    // Declared before the transaction's guard and so destroyed after it: the rows are rolled back
    // first, then the files are undone, on refusals and raised errors alike.
    madeFiles made;
    std::vector<takeoutFile> records;
    for (const File& entry : request.value.Files) {
        std::optional<takeoutFile> f;
        if (entry.Location == "domestic") {
            if (!s) return refused("Can't process a domestic takeout document without provided a session structure!");
            f = getTakeoutDomesticFile(*s, docIDOf(entry.DocID), entry.Path);
        } else {
            // Entries that are not "domestic" are taken as server files, an empty location
            // included, and need one of the two server paths.
            if (entry.ServerPath.empty() && entry.ServerRealPath.empty()) return refused("Can't find some file(s)");
            auto stored = storedDocument(entry, {requester.orgID, requesterID});
            if (!stored) return refused(fmt::sprintf("Can't find the file '%s'", entry.Path));
            f = getTakeoutFile(stored->path, stored->fd.get());
        }
        if (!f) return refused(fmt::sprintf("Can't make the file '%s' as the approved file", entry.Path));
        // Has to come before the move on the next line, which empties the record.
        made.add(*f);
        records.push_back(std::move(*f));
    }

    const approverInfo approver = findApprover(requesterID, requester);
    // The files are in the archive by now; this return sends them back through `made`.
    if (approver.userID.empty()) {
        errlog.Printf("The user '%s' has requested the takeout documents but there has no approver of the user",
                      requesterID);
        return refused("Couldn't found the approver to approval the takeout documents");
    }

    auto [tx, beginErr] = common.db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();  // rolls back unless committed; then `made` undoes the copies
    const int64_t takeoutID = NewCode(tx, "takeout_id");

    vesk::prepare::Prepare master(tx);
    master.Set("id", takeoutID);
    master.Set("status", takeoutRequested);
    master.Set("requester", requesterID);
    master.Set("approver", approver.userID);
    master.Set("reason", reason);
    master.Set("commandset_command", commandSet);
    master.SetLiteral("created_at", "now()");
    master.SetLiteral("modified_at", "now()");
    checkErr(master.Insert("takeout_master").err);

    for (const takeoutFile& f : records) {
        vesk::prepare::Prepare row(tx);
        row.Set("id", takeoutID);
        // The braces refuse a narrowing conversion, so a hash type that does not fit the column's
        // 64 bits would not compile.
        row.Set("hash", int64_t{stringHash(f.realPath)});
        row.Set("location", f.location);
        row.Set("path", f.realPath);
        row.Set("archive_path", f.archivePath);
        row.Set("pdf_path", f.PDFPath);
        row.Set("logical_path", f.logicalPath);
        row.Set("md5", f.md5);
        checkErr(row.Insert("takeout_files").err);
    }

    if (approver.automatic) {
        // Works in the same transaction, so the request and its approval stand or fall together. A
        // text returned here is a refusal, and the rows written above are rolled back with it.
        std::string failure = approvalTakeoutDocuments(tx, takeoutID, true, approver.comment, approver.userID);
        if (!failure.empty()) return refused(std::move(failure));
    } else {
        notifyApprover(tx, takeoutID, records, reason, requesterID, approver.userID);
    }
    // A failed commit is raised before keep() is reached, so the files are undone together with
    // the rows.
    checkErr(tx.Commit());
    made.keep();
    return {"", takeoutID, approver.automatic};
}

}  // namespace vorn
