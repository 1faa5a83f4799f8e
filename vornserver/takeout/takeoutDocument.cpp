/*
 * Reads the rows of a takeout request and serves the archived copy of a document, its name and
 * size in one transaction and its bytes chunk by chunk in another. The archive path of a row goes
 * through archiveCopyPath, which confines it under TakeoutArchivePath, before the disk is touched.
 * The caller supplies the row's data and the message for a copy that cannot be reached. No file
 * stays open between chunks: each read opens the copy again and starts at the client's offset.
 */
#include "vornserver/takeout/takeoutDocument.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"

namespace vorn {

vesk::Result<takeoutParties> readTakeoutParties(int64_t takeoutID) {
    auto [rows, err] = common.db.Query(
        "select ifnull(status, 0) status, ifnull(requester, '') requester, ifnull(approver, '') approver from "
        "takeout_master where id = ?",
        takeoutID);
    if (err) return {{}, err};
    // A missing row is a failure too, so a result without an error always comes from a real row;
    // its NULL columns arrive as 0 or "".
    if (!rows.Next()) return {{}, vesk::fail("no such request")};
    return {{rows.Int64("status"), rows.String("requester"), rows.String("approver")}, {}};
}

vesk::Result<takeoutDocumentRow> readTakeoutDocumentRow(int64_t takeoutID, int64_t hash) {
    auto [rows, err] = common.db.Query(
        "select ifnull(logical_path, '') logical_path, ifnull(archive_path, '') archive_path from takeout_files "
        "where id = ? and hash = ?",
        takeoutID, hash);
    if (err) return {{}, err};
    // Only the first row that matches the pair of request and hash is used.
    if (!rows.Next()) return {{}, vesk::fail("no such document")};
    return {{rows.String("logical_path"), rows.String("archive_path")}, {}};
}

vesk::Result<std::string> archiveCopyPath(const std::string& archivePath) {
    return vesk::ConfineFullPath(common.VornServerInfo.KelmSInfo.TakeoutArchivePath, archivePath);
}

void takeoutDocumentInfo::setVars() {
    // The base goes first: `res` is only appended to, so the fields already there keep their place
    // in front, while `req` is replaced.
    sessionbase::setVars();
    req = {&takeoutID, &hash};
    res.insert(res.end(), {&fileName, &size});
}

bool takeoutDocumentInfo::answerInfo(session& s, const takeoutDocumentRow& row, trFormat missing) {
    // The name comes from the logical path, not from the archived copy, and is set before the
    // checks, so it is filled in even when the copy is missing.
    fileName.v = vesk::NewPath(row.logicalPath).FileName();
    size.v = 0;
    auto copy = archiveCopyPath(row.archivePath);
    struct stat st {};
    if (copy.err) return failErr(s, missing, row.archivePath, takeoutID.v, hash.v, copy.err.text());
    if (::stat(copy.value.c_str(), &st) != 0) {
        return failErr(s, missing, row.archivePath, takeoutID.v, hash.v, vesk::io::ErrnoText(errno));
    }
    size.v = st.st_size;
    return succeed();
}

void takeoutDocumentRead::setVars() {
    sessionbase::setVars();
    req = {&takeoutID, &hash, &offset, &bytesToRead};
    res.insert(res.end(), {&buffer, &bytesRead});
}

bool takeoutDocumentRead::answerChunk(session& s, const std::string& archivePath, trFormat cantOpen) {
    // Both are reset first, so each refusal below leaves an empty chunk and a count of 0.
    bytesRead.v = 0;
    buffer.v.clear();
    auto copy = archiveCopyPath(archivePath);
    if (copy.err) return failWarn(s, cantOpen);
    struct stat st {};
    // Never blocks on a FIFO or a device a row might name; closed on every way out.
    auto opened = vesk::io::OpenRegular(copy.value, st);
    if (opened.err) return failWarn(s, cantOpen);
    const vesk::UniqueFd fd = std::move(opened.value);

    if (offset.v < 0) {
        return failCritical(s, "Read failed: '%s' can't move file pointer to given position %d", archivePath,
                            offset.v);
    }
    // A count of zero or less skips the read and ends in the "can't read any bytes more" answer; a
    // count over takeoutChunkMax is cut, so a client must advance by bytesRead, not by what it
    // asked for.
    const int32_t count = std::clamp(bytesToRead.v, int32_t{0}, takeoutChunkMax);
    size_t got = 0;
    if (count > 0) {
        buffer.v.resize(static_cast<size_t>(count));
        auto read = vesk::io::PreadFull(fd.get(), buffer.v.data(), buffer.v.size(), offset.v);
        // A read error leaves `got` at 0 and so gets the same answer as an offset at or past the
        // end.
        if (!read.err) got = read.value;
    }
    if (got == 0) {
        buffer.v.clear();
        return failWarn(s, "Read failed: '%s' can't read any bytes more", archivePath);
    }
    // Drops the unread tail: with 100 bytes left and 400 requested within the limit, the buffer
    // shrinks to 100. The cast below cannot overflow, since `got` is at most `count`.
    buffer.v.resize(got);
    bytesRead.v = static_cast<int32_t>(got);
    return succeed();
}

}  // namespace vorn
