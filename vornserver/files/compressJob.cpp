// The compress job of the general request: named files and folder trees
// become deflated entries of a ZIP archive written into the storage beside
// them. Items of the organisation's secret folders and symbolic links are
// left out; the archive never holds itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/zip.h>

#include <cstdio>
#include <ctime>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/files/compressJob.h"
#include "vornserver/files/processRequest.h"
#include "vornserver/files/requestParams.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/logOnDB.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {
namespace {

// Version made by: Unix (3), format 2.0, so readers take the mode from the
// high half of the external attributes.
constexpr uLong madeByUnix = (3u << 8) | 20u;
constexpr uLong utf8NameFlag = 1u << 11;
constexpr uLong dosFolderAttribute = 0x10;

// minizip over one stdio stream with a 4096-byte buffer; the stream is the
// archive file the job created, closed when the archive is.
voidpf openStream(voidpf opaque, const void*, int) { return opaque; }
uLong readStream(voidpf, voidpf stream, void* buf, uLong size) {
    return uLong(std::fread(buf, 1, size, static_cast<FILE*>(stream)));
}
uLong writeStream(voidpf, voidpf stream, const void* buf, uLong size) {
    return uLong(std::fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}
ZPOS64_T tellStream(voidpf, voidpf stream) { return ZPOS64_T(::ftello(static_cast<FILE*>(stream))); }
long seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return ::fseeko(static_cast<FILE*>(stream), off_t(offset), whence) == 0 ? 0 : -1;
}
int closeStream(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }
int errorStream(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

bool nonASCII(const std::string& name) {
    for (unsigned char c : name) {
        if (c >= 0x80) return true;
    }
    return false;
}

// The extended-timestamp extra field: the modification time as Unix seconds.
std::string timestampField(time_t mtime) {
    std::string field;
    auto put16 = [&](unsigned v) {
        field.push_back(char(v & 0xff));
        field.push_back(char((v >> 8) & 0xff));
    };
    put16(0x5455);
    put16(5);
    field.push_back(1);  // the modification time is present
    const auto t = static_cast<uint32_t>(mtime);
    for (int i = 0; i < 4; ++i) field.push_back(char((t >> (8 * i)) & 0xff));
    return field;
}

zip_fileinfo entryInfo(const struct stat& st) {
    zip_fileinfo info{};
    struct tm local {};
    ::localtime_r(&st.st_mtime, &local);
    info.tmz_date.tm_sec = uInt(local.tm_sec);
    info.tmz_date.tm_min = uInt(local.tm_min);
    info.tmz_date.tm_hour = uInt(local.tm_hour);
    info.tmz_date.tm_mday = uInt(local.tm_mday);
    info.tmz_date.tm_mon = uInt(local.tm_mon);
    info.tmz_date.tm_year = uInt(local.tm_year + 1900);
    info.external_fa = (uLong(st.st_mode & 0xffff) << 16) | (S_ISDIR(st.st_mode) ? dosFolderAttribute : 0);
    return info;
}

}  // namespace

zipArchive::~zipArchive() { close(); }

bool zipArchive::create(int fd, const std::string& name) {
    // The stream has a descriptor of its own: the caller keeps its one to put
    // the archive in place once it is closed.
    vesk::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (!own || ::fstat(own.get(), &st) != 0) return false;
    FILE* stream = ::fdopen(own.get(), "w+b");
    if (!stream) return false;
    own.release();
    std::setvbuf(stream, nullptr, _IOFBF, 4096);
    zlib_filefunc64_def funcs{openStream, readStream, writeStream, tellStream, seekStream, closeStream, errorStream,
                              stream};
    writer_ = zipOpen2_64(name.c_str(), APPEND_STATUS_CREATE, nullptr, &funcs);
    if (!writer_) {
        std::fclose(stream);
        return false;
    }
    id_ = {st.st_dev, st.st_ino};
    return true;
}

bool zipArchive::isArchive(const struct stat& st) const { return writer_ && id_ == std::pair{st.st_dev, st.st_ino}; }

void zipArchive::close() {
    if (writer_) zipClose(writer_, nullptr);
    writer_ = nullptr;
}

namespace {

// Items of the organisation's secret folders are left out, judged as named
// and where they lie, and so is the archive under its name.
bool compressLeftOut(const processRequest& job, const std::string& source, const std::string& real,
                     const std::string& archivePath) {
    return isSecretFolderEx(job.orgID, source, real) || source == archivePath;
}

}  // namespace

vesk::Result<std::vector<std::string>> zipCompress(processRequest& job, zipArchive& archive, requestNotify& n,
                                                   const std::string& workPath, const compressEntry& item,
                                                   const std::string& base, const std::string& archivePath) {
    const std::string& sourcePath = item.path;
    const std::string source = vesk::JoinPath(workPath, sourcePath);
    if (compressLeftOut(job, source, item.real, archivePath)) return {};

    auto refuse = [&](const char* logText, const char* errorText, const std::string& detail) {
        n.notify(sourcePath, "", false);
        warnlog.Printf(logText, job.userID, source, detail);
        return vesk::Result<std::vector<std::string>>{{}, vesk::fail(errorText)};
    };
    // Reached in the folder held, never by the path again: a folder on the
    // way turned into a link since is not followed.
    struct stat named {};
    if (item.folder < 0 || ::fstatat(item.folder, item.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return refuse("User[%s] Can't open the file '%s' for compressing. err = %s", "Can't open the source file to compress",
                      vesk::io::ErrnoText(item.folder < 0 ? item.error : errno));
    // A link is never followed, so a link inside a tree cannot pull outside
    // content into the archive.
    if (S_ISLNK(named.st_mode)) return {};
    vesk::UniqueFd fd(::openat(item.folder, item.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        return refuse("User[%s] Can't open the file '%s' for compressing. err = %s", "Can't open the source file to compress",
                      vesk::io::ErrnoText(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return refuse("User[%s] Can't get the information of the file '%s' for compressing. err = %s",
                      "Can't get the information of the source file to compress", vesk::io::ErrnoText(errno));
    if (archive.isArchive(st)) return {};
    st.st_mtime = named.st_mtime;

    std::string name = source.substr(source.rfind('/') + 1);
    if (!base.empty()) name = base + "/" + name;
    const zip_fileinfo info = entryInfo(st);
    const std::string extra = timestampField(st.st_mtime);
    const int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
    if (zipOpenNewFileInZip4_64(archive.writer(), name.c_str(), &info, extra.data(), uInt(extra.size()), extra.data(),
                                uInt(extra.size()), nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, madeByUnix,
                                nonASCII(name) ? utf8NameFlag : 0, zip64) != ZIP_OK) {
        n.notify(sourcePath, "", false);
        warnlog.Printf("User[%s] Can't write the header of the compression file. err = %s", job.userID,
                       "the archive refused the entry " + name);
        return {{}, vesk::fail("Can't write the header of the compression file")};
    }

    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        zipCloseFileInZip(archive.writer());
        // Its entries are judged where the folder lies now; one whose place
        // cannot be told is left out.
        auto where = vesk::OpenedPath(common.VornServerInfo.ServerInfo.ServicePath, fd.get());
        auto names = vesk::files::ReadNamesAt(fd.get());
        for (const std::string& entry : names.value) {
            const compressEntry nestedItem{fd.get(), entry, vesk::JoinPath(sourcePath, entry),
                                           where.ok() ? vesk::JoinPath(where.value, entry) : std::string()};
            auto nested = zipCompress(job, archive, n, workPath, nestedItem, sourcePath, archivePath);
            if (nested.err) return nested;
            files.insert(files.end(), nested.value.begin(), nested.value.end());
        }
        return {files, {}};
    }

    bool copied = true;
    std::string buffer(64 * 1024, '\0');
    while (true) {
        auto got = vesk::io::ReadFull(fd.get(), buffer.data(), buffer.size());
        if (got.err) {
            copied = false;
            break;
        }
        if (got.value == 0) break;
        if (zipWriteInFileInZip(archive.writer(), buffer.data(), unsigned(got.value)) != ZIP_OK) {
            copied = false;
            break;
        }
        if (got.value < buffer.size()) break;
    }
    if (zipCloseFileInZip(archive.writer()) != ZIP_OK) copied = false;
    n.notify(sourcePath, "", false);
    if (!copied) {
        warnlog.Printf("User[%s] Can't write the compression file. err = %s", job.userID,
                       "reading " + source + " or writing its entry failed");
        return {{}, vesk::fail("Can't write the compression file")};
    }
    return {{source}, {}};
}

bool processRequest::compress() {
    const requestParams params = decodeRequestParams(param);
    const std::string drive = params.text("drive_letter"), basePath = params.text("base_path");
    const std::string output = getPhysicalPath(basePath, params.text("output"), true);
    std::string trimmed = output;
    if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string workPath = slash == std::string::npos || slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string outputPath = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (drive.empty() || basePath.empty() || params.paths.empty() || output.empty() ||
        getPhysicalPath(basePath, "", false).empty())
        return sendPushFinish(false, 1, "", "Invalid arguments");

    requestNotify n = newNotifyEx(this, drive, basePath);
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    const auto leftOut = [&](const std::string& source, const std::string& real) {
        return compressLeftOut(*this, source, real, output);
    };
    // Each item is judged and held where it lies before anything is counted
    // or read; the walk starts from that hold.
    struct heldItem {
        std::string path, source, real;
        vesk::HeldPath held;
        int error = 0;  // why it could not be held
    };
    std::vector<heldItem> items;
    for (const requestEntry& entry : params.paths) {
        if (entry.path.empty()) return sendPushFinish(false, 1, "", "Invalid arguments");
        heldItem item{entry.path, vesk::JoinPath(workPath, entry.path)};
        auto confined = vesk::ConfineAndResolveFull(root, item.source, true);
        if (confined.err) return sendPushFinish(false, 1, "", "Invalid arguments");
        item.real = confined.value.entry;
        if (leftOut(item.source, item.real)) continue;
        auto held = vesk::HoldJudged(root, confined.value, confined.value.entry);
        if (held.ok()) {
            item.held = std::move(held.value);
        } else {
            item.error = errno;
        }
        items.push_back(std::move(item));
    }
    // The archive is written like any destination, into the folder judged.
    const std::string clientOutput = n.getClientPath(output);
    auto target = vesk::ConfineAndResolveFull(root, output, true);
    if (target.err || !isAccessiblePathEx(orgID, userID, output, target.value.resolved))
        return sendPushFinish(false, 1, clientOutput,
                              fmt::sprintf("The path '%s' can't be accessed by the user", clientOutput));
    auto archiveHold = vesk::HoldJudged(root, target.value, target.value.entry);
    // One moved since it was judged is not the one judged.
    if (!archiveHold.ok() && errno == EACCES)
        return sendPushFinish(false, 1, clientOutput,
                              fmt::sprintf("The path '%s' can't be accessed by the user", clientOutput));
    if (!canWriteHoldFile(userID, output)) return sendPushFinish(false, 3, clientOutput, "Some file held by the other process");
    if (isLockedPath(output, userID))
        return sendPushFinish(false, 4, clientOutput, fmt::sprintf("Can't create a zip file '%s' but it's locked", output));
    int64_t count = 0;
    for (const heldItem& item : items) count += measureTargetFolder(item.held, item.source, true, leftOut);
    sendPushStart(count);

    std::vector<std::string> targetPaths;
    // An old archive is replaced whole once the new one is complete; a link
    // or a folder under its name is not replaced.
    vesk::files::TemporaryEntry out;
    {
        zipArchive archive;
        struct stat old {};
        const vesk::HeldPath& to = archiveHold.value;
        if (!archiveHold.ok() || (to.StatEntry(old) == 0 && !S_ISREG(old.st_mode)) ||
            out.create(to.folder.get(), to.name, 0666) != 0 || !archive.create(out.fd(), to.name)) {
            warnlog.Printf("User[%s] Can't create a zip file '%s'", userID, output);
            return sendPushFinish(false, 5, "", "Can't create a zip file");
        }
        for (const heldItem& item : items) {
            const compressEntry top{item.held.folder.get(), item.held.name, item.path, item.real, item.error};
            auto files = zipCompress(*this, archive, n, workPath, top, "", output);
            if (files.err) {
                // What was written stays, as it did when the archive was
                // written in place.
                archive.close();
                (void)out.commit(true);
                return sendPushFinish(false, 5, "", files.err.text());
            }
            targetPaths.insert(targetPaths.end(), files.value.begin(), files.value.end());
        }
    }
    if (out.commit(true) != 0) {
        warnlog.Printf("User[%s] Can't create a zip file '%s'", userID, output);
        return sendPushFinish(false, 5, "", "Can't create a zip file");
    }
    infolog.Printf("User[%s] TR General Request. compress to generate the compressed file '%s'", userID, output);
    for (const std::string& file : targetPaths)
        logOnDBEx(userID, corporationID, folderID, clientAddress, file, outputPath, "CX", 0, 0);
    return sendPushFinish(true, 0, "", "");
}

}  // namespace vorn
