// Attachments of notices: a free name for a new one, converting and attaching
// it, and removing their files and rows.
//
// A stored path is a name the user could have changed the meaning of since:
// a folder on it made a link to another folder turns the name into someone
// else's file. So every effect on an attachment's folder goes through that
// folder opened once beneath the storage root with no link followed, judged
// where it really lies, and acted on by descriptor (`openat`, `linkat`,
// `unlinkat`), never by the path again. A folder on the path that is a link
// refuses the effect rather than leading it elsewhere.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/bulletin/bulletin.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/newCode.h"
#include "vornserver/storage/privateConversion.h"

namespace vorn::bulletin {

namespace {

// Seconds an office document may take to become a PDF.
constexpr int64_t convertTimeout = 30;

// The extensions converted to PDF, compared lower-cased.
constexpr std::array<std::string_view, 7> officeExts = {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".hwp"};

const std::string& storageRoot() { return common.VornServerInfo.ServerInfo.ServicePath; }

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

bool isOffice(const std::string& ext) {
    return std::find(officeExts.begin(), officeExts.end(), lower(ext)) != officeExts.end();
}

// The clean full path of a file below the storage root, or the refusal.
vesk::Result<std::string> confined(const std::string& path) { return vesk::ConfineFullPath(storageRoot(), path); }

// The part of a path before its last element, and that element.
std::pair<std::string, std::string> folderAndName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, std::max<size_t>(slash, 1)), path.substr(slash + 1)};
}

// An entry of the storage held by its folder: the folder open beneath the
// root with no link followed, and the entry's name in it.
struct heldEntry {
    vesk::UniqueFd folder;
    std::string name;
    std::string named;  // the clean path as given, for the texts
};

constexpr const char* errLinkOnPath = "a folder on the path is a symbolic link";

// Opens the folder that holds `fullPath`. Refused ("<path>: <why>") when the
// path leads outside the storage root, when a folder on it is a symbolic link
// (now, or put there before the folder is opened), or when the folder cannot
// be opened.
vesk::Result<heldEntry> holdEntry(const std::string& fullPath) {
    auto forms = vesk::ConfineAndResolveFull(storageRoot(), fullPath);
    if (forms.err) return {{}, forms.err};
    auto [namedFolder, name] = folderAndName(forms.value.named);
    const std::string resolvedFolder = folderAndName(forms.value.entry).first;
    const auto refused = [&](const std::string& why) {
        return vesk::Result<heldEntry>{{}, vesk::fail(fmt::format("{}: {}", forms.value.named, why))};
    };
    if (name.empty()) return refused(vesk::io::ErrnoText(EISDIR));
    if (resolvedFolder != namedFolder) return refused(errLinkOnPath);
    vesk::UniqueFd folder = vesk::OpenResolvedBeneath(storageRoot(), resolvedFolder, O_PATH | O_DIRECTORY);
    if (!folder) return refused(errno == ELOOP || errno == EXDEV ? errLinkOnPath : vesk::io::ErrnoText(errno));
    return {heldEntry{std::move(folder), std::move(name), std::move(forms.value.named)}, {}};
}

// Whether `who` (none: a super login) may use the entry `name` of the held
// folder where that folder lies now, whatever its name has become; the
// refusal's text when not (also when the folder has left the storage root).
vesk::Error judged(const std::optional<pathUser>& who, const heldEntry& entry, const std::string& name,
                   pathUse use) {
    auto folderNow = vesk::OpenedPath(storageRoot(), entry.folder.get());
    if (folderNow.err) return vesk::fail(fmt::format("{}: {}", entry.named, folderNow.err.text()));
    if (!who) return {};
    const std::string at = vesk::JoinPath(folderNow.value, name);
    if (const pathRefusal why = judgePath(*who, at, use); why != pathRefusal::none) {
        return vesk::fail(refusalText(why, at));
    }
    return {};
}

// Removes an attachment's stored file as a removal by `who`: judged where its
// folder really lies, then unlinked in that folder. A path that leads outside
// the storage root or through a link is refused, not followed.
vesk::Error removeStored(const std::optional<pathUser>& who, const std::string& storedPath) {
    auto held = holdEntry(storedPath);
    if (held.err) return vesk::fail("remove " + held.err.text());
    const heldEntry& entry = held.value;
    if (vesk::Error err = judged(who, entry, entry.name, pathUse::remove)) return err;
    if (::unlinkat(entry.folder.get(), entry.name.c_str(), 0) != 0) {
        return vesk::fail(fmt::format("remove {}: {}", entry.named, vesk::io::ErrnoText(errno)));
    }
    return {};
}

// The status of the entry `name` of a held folder, as itself (a link is not followed).
std::optional<struct stat> statIn(const heldEntry& entry, const std::string& name) {
    struct stat st {};
    if (::fstatat(entry.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// What converting a held office document made: the PDF, linked into the
// document's folder, open for its size.
struct madePDF {
    vesk::UniqueFd fd;
    MaybeError err;
};

// The held document converted to the PDF `pdfName` beside it. The converter
// works on a private copy in the server's temporary folder, so it never opens
// a name in the storage; the PDF goes into the document's folder as an
// unnamed file, judged again at the commit and linked in only while its name
// is free; the document is then removed from that folder if it is still the
// file that was copied.
madePDF convertHeld(const std::optional<pathUser>& who, const heldEntry& source, const std::string& pdfName) {
    const auto failed = [](std::string cause, int code) { return madePDF{{}, BulletinError{std::move(cause), code}}; };
    const auto refusal = [&]() -> MaybeError {
        for (const std::string* written : {&source.name, &pdfName}) {
            if (vesk::Error err = judged(who, source, *written, pathUse::write)) {
                return BulletinError{errRemoveSource + err.text(), errRemoveFile};
            }
        }
        return std::nullopt;
    };
    if (MaybeError refused = refusal()) return {{}, refused};

    vesk::UniqueFd in(::openat(source.folder.get(), source.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat copied {};
    if (!in || ::fstat(in.get(), &copied) != 0 || !S_ISREG(copied.st_mode)) return failed(errNoFile, errNotFound);
    auto converted = convertPrivately(in.get(), source.name, source.named, convertTimeout);
    if (converted.err) return failed(converted.err.text(), errConvert);
    vesk::UniqueFd pdfIn = std::move(converted.value);

    vesk::UniqueFd pdf(::openat(source.folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    vesk::Error written = pdf ? vesk::io::CopyAll(pdfIn.get(), pdf.get()) : vesk::io::SystemError(errno);
    if (!written && ::fsync(pdf.get()) != 0) written = vesk::io::SystemError(errno);
    if (written) {
        return failed(fmt::format("Can't write the PDF of '{}'. {}", source.named, written.text()), errConvert);
    }
    // The folder may have been moved or its holds changed while the converter ran.
    if (MaybeError refused = refusal()) return {{}, refused};
    const std::string byFd = vesk::DescriptorPath(pdf.get());
    if (::linkat(AT_FDCWD, byFd.c_str(), source.folder.get(), pdfName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) {
            return failed(fmt::sprintf("Same PDF file already exists for the source file '%s'", source.named),
                          errPDFExists);
        }
        return failed(fmt::format("Can't write the PDF of '{}'. {}", source.named, vesk::io::ErrnoText(errno)),
                      errConvert);
    }

    const std::optional<struct stat> now = statIn(source, source.name);
    int removed = 0;
    if (!now || now->st_dev != copied.st_dev || now->st_ino != copied.st_ino) {
        removed = ENOENT;  // another file has taken the name meanwhile: it is not this one to remove
    } else if (::unlinkat(source.folder.get(), source.name.c_str(), 0) != 0) {
        removed = errno;
    }
    if (removed != 0) {
        return {std::move(pdf), BulletinError{fmt::format("{}remove {}: {}", errRemoveSource, source.named,
                                                          vesk::io::ErrnoText(removed)),
                                              errRemoveFile}};
    }
    return {std::move(pdf), std::nullopt};
}

}  // namespace

PathResult ExamAttachFile(const vesk::xsql::DB&, const std::optional<pathUser>& who, const std::string& sourcePath) {
    auto [source, err] = confined(sourcePath);
    if (err) return {.err = BulletinError{errNoFile, errNotFound}};
    // Names are looked up in the folder held and judged, never by path again:
    // of a folder the user may not read, or one reached through a link (which
    // AttachFile refuses), nothing is told, as of a missing one.
    auto held = holdEntry(source);
    if (held.err || judged(who, held.value, held.value.name, pathUse::read)) return {source, {}};
    const auto taken = [&](const std::string& name) { return statIn(held.value, name).has_value(); };
    const splitPath parts = split(held.value.name);
    const std::string prefix = split(source).prefix;
    if (!taken(parts.prefix + ".pdf") && !taken(held.value.name)) return {source, {}};
    for (int n = 1; n <= 9999; ++n) {
        const std::string numbered = fmt::format("{}({})", parts.prefix, n);
        if (!taken(numbered + parts.ext) && !taken(numbered + ".pdf")) {
            return {fmt::format("{}({}){}", prefix, n, parts.ext), {}};
        }
    }
    return {.err = BulletinError{"Can't resolve the attach file", errConvert}};
}

AttachResult AttachFile(const vesk::xsql::DB& db, const std::optional<pathUser>& who, int64_t bulletinID,
                        const std::string& name, const std::string& sourcePath) {
    const BulletinError missing{errNoFile, errNotFound};
    // A source the user may not read is missing to him, as is one whose
    // folder is reached through a link.
    auto held = holdEntry(sourcePath);
    if (held.err) return {.err = missing};
    const heldEntry& source = held.value;
    const std::optional<struct stat> own = statIn(source, source.name);
    if (!own || !S_ISREG(own->st_mode) || judged(who, source, source.name, pathUse::read)) return {.err = missing};

    const splitPath parts = split(source.name);
    const std::string pdfName = parts.prefix + ".pdf";
    const std::string pdfPath = vesk::JoinPath(folderAndName(source.named).first, pdfName);
    if (statIn(source, pdfName)) {
        return {.err = BulletinError{
                    fmt::sprintf("Same PDF file already exists for the source file '%s'", source.named),
                    errPDFExists}};
    }
    // Only an office document is made into a PDF; nothing else gives one.
    if (!isOffice(parts.ext)) {
        return {.err = BulletinError{fmt::sprintf("Can't convert '%s' to PDF", source.named), errConvert}};
    }
    madePDF made = convertHeld(who, source, pdfName);
    if (made.err) return {.err = made.err};
    tracelog.Printf("Converted the original file '%s' to '%s'. And original file has been removed", source.named,
                    pdfPath);

    struct stat st {};
    if (::fstat(made.fd.get(), &st) != 0) {
        return {.err = BulletinError{fmt::sprintf("Can't convert '%s' to PDF", source.named), errConvert}};
    }
    auto [tx, beginErr] = db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();
    const int64_t fileID = NewCode(tx, "bulletinboard_file_id");
    auto [res, err] = tx.Exec(
        "insert into bulletinboard_file(bulletinboard_id, file_id, path, name, size) values(?, ?, ?, ?, ?)",
        bulletinID, fileID, pdfPath, name, static_cast<int64_t>(st.st_size));
    if (err) return {.err = databaseError(err)};
    if (vesk::Error commitErr = tx.Commit()) return {.err = databaseError(commitErr)};
    return {fileID, pdfPath, {}};
}

PathResult RemoveAttachedFile(const vesk::xsql::DB& db, const std::optional<pathUser>& who, int64_t bulletinID,
                              int64_t fileID) {
    auto [rows, err] = db.QueryCol("select path from bulletinboard_file where bulletinboard_id = ? and file_id = ?",
                                   bulletinID, fileID);
    if (err) return {.err = databaseError(err)};
    const std::string path = rows.StringAt(0);
    if (path.empty()) return {.err = BulletinError{"Can't find the record", errNotFound}};
    if (vesk::Error removeErr = removeStored(who, path)) {
        return {path, BulletinError{"Can't remove the attached file. " + removeErr.text(), errRemoveFile}};
    }
    if (auto [res, delErr] =
            db.Exec("delete from bulletinboard_file where bulletinboard_id = ? and file_id = ?", bulletinID, fileID);
        delErr) {
        return {path, databaseError(delErr)};
    }
    return {path, {}};
}

MaybeError RemoveAllAttachedFile(const vesk::xsql::DB& db, const std::optional<pathUser>& who, int64_t bulletinID) {
    auto [rows, err] = db.Query("select path from bulletinboard_file where bulletinboard_id = ?", bulletinID);
    if (err) return databaseError(err);
    while (rows.Next()) {
        if (vesk::Error removeErr = removeStored(who, rows.StringAt(0))) {
            return BulletinError{removeErr.text(), errRemoveFile};
        }
    }
    return std::nullopt;
}

}  // namespace vorn::bulletin
