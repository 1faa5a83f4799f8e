// Attachments of notices: a free name for a new one, converting and attaching
// it, and removing their files and rows.

#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/pdf/pdf.h"
#include "vesk/util/path.h"
#include "vornserver/bulletin/bulletin.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/newCode.h"

namespace vorn::bulletin {

namespace {

// Seconds an office document may take to become a PDF.
constexpr int64_t convertTimeout = 30;

// The extensions converted to PDF, compared lower-cased.
constexpr std::array<std::string_view, 7> officeExts = {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".hwp"};


// A path split at the extension as written: from the last "." of the last
// element, dot included; "" when there is none.
struct splitPath {
    std::string prefix;
    std::string ext;
};
splitPath split(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {path, ""};
    return {path.substr(0, dot), path.substr(dot)};
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The clean full path of a file below the storage root, or the refusal.
vesk::Result<std::string> confined(const std::string& path) {
    return vesk::ConfineFullPath(common.VornServerInfo.ServerInfo.ServicePath, path);
}

// Removes one file (never a folder); the system's text on failure.
vesk::Error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    return vesk::fail(fmt::format("remove {}: {}", path, vesk::io::ErrnoText(errno)));
}

// Removes an attachment's stored file; one whose path leads outside the
// storage root is refused, not removed.
vesk::Error removeStored(const std::string& storedPath) {
    auto [path, err] = confined(storedPath);
    if (err) return err;
    return removeFile(path);
}

}  // namespace

std::optional<attachPlan> PlanAttach(const std::string& sourcePath) {
    auto [source, err] = confined(sourcePath);
    if (err) return std::nullopt;
    const splitPath parts = split(source);
    const bool converts = std::find(officeExts.begin(), officeExts.end(), lower(parts.ext)) != officeExts.end();
    return attachPlan{source, parts.prefix + ".pdf", converts};
}

PathResult ExamAttachFile(const vesk::xsql::DB&, const std::string& sourcePath) {
    auto [source, err] = confined(sourcePath);
    if (err) return {.err = BulletinError{errNoFile, errNotFound}};
    const splitPath parts = split(source);
    if (!vesk::files::Exists(parts.prefix + ".pdf") && !vesk::files::Exists(source)) return {source, {}};
    for (int n = 1; n <= 9999; ++n) {
        const std::string numbered = fmt::format("{}({})", parts.prefix, n);
        const std::string candidate = numbered + parts.ext;
        if (!vesk::files::Exists(candidate) && !vesk::files::Exists(numbered + ".pdf")) return {candidate, {}};
    }
    return {.err = BulletinError{"Can't resolve the attach file", errConvert}};
}

AttachResult AttachFile(const vesk::xsql::DB& db, int64_t bulletinID, const std::string& name,
                        const std::string& sourcePath) {
    const std::optional<attachPlan> plan = PlanAttach(sourcePath);
    if (!plan || !vesk::files::Exists(plan->source)) return {.err = BulletinError{errNoFile, errNotFound}};
    const std::string& source = plan->source;
    const std::string& pdfPath = plan->pdfPath;
    if (vesk::files::Exists(pdfPath)) {
        return {.err = BulletinError{fmt::sprintf("Same PDF file already exists for the source file '%s'", source),
                                     errPDFExists}};
    }

    if (plan->convertsSource) {
        if (auto [converted, err] = vesk::pdf::ConvertSelf(source, convertTimeout); err) {
            return {.err = BulletinError{err.text(), errConvert}};
        }
        if (vesk::Error err = removeFile(source)) {
            return {.err = BulletinError{
                        errRemoveSource + err.text(),
                        errRemoveFile}};
        }
        tracelog.Printf("Converted the original file '%s' to '%s'. And original file has been removed", source,
                        pdfPath);
    }

    auto [tx, beginErr] = db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();
    struct stat st {};
    if (::stat(pdfPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {.err = BulletinError{fmt::sprintf("Can't convert '%s' to PDF", source), errConvert}};
    }
    const int64_t fileID = NewCode(tx, "bulletinboard_file_id");
    auto [res, err] = tx.Exec(
        "insert into bulletinboard_file(bulletinboard_id, file_id, path, name, size) values(?, ?, ?, ?, ?)",
        bulletinID, fileID, pdfPath, name, static_cast<int64_t>(st.st_size));
    if (err) return {.err = databaseError(err)};
    if (vesk::Error commitErr = tx.Commit()) return {.err = databaseError(commitErr)};
    return {fileID, pdfPath, {}};
}

PathResult RemoveAttachedFile(const vesk::xsql::DB& db, int64_t bulletinID, int64_t fileID) {
    auto [rows, err] = db.QueryCol("select path from bulletinboard_file where bulletinboard_id = ? and file_id = ?",
                                   bulletinID, fileID);
    if (err) return {.err = databaseError(err)};
    const std::string path = rows.StringAt(0);
    if (path.empty()) return {.err = BulletinError{"Can't find the record", errNotFound}};
    if (vesk::Error removeErr = removeStored(path)) {
        return {path, BulletinError{"Can't remove the attached file. " + removeErr.text(), errRemoveFile}};
    }
    if (auto [res, delErr] =
            db.Exec("delete from bulletinboard_file where bulletinboard_id = ? and file_id = ?", bulletinID, fileID);
        delErr) {
        return {path, databaseError(delErr)};
    }
    return {path, {}};
}

MaybeError RemoveAllAttachedFile(const vesk::xsql::DB& db, int64_t bulletinID) {
    auto [rows, err] = db.Query("select path from bulletinboard_file where bulletinboard_id = ?", bulletinID);
    if (err) return databaseError(err);
    while (rows.Next()) {
        if (vesk::Error removeErr = removeStored(rows.StringAt(0))) {
            return BulletinError{removeErr.text(), errRemoveFile};
        }
    }
    return std::nullopt;
}

}  // namespace vorn::bulletin
