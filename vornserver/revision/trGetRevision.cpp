#include "vornserver/revision/trGetRevision.h"

#include <sys/stat.h>

#include "vesk/crypto/hash.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/revisionRequest.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

void trGetRevision::setVars() {
    sessionbase::setVars();
    req = {&path, &seq};
    res.push_back(&tempFile);
}

std::string revisionCopyName(const std::string& serverPath, vesk::xsql::TimePoint created) {
    const vesk::Path name = vesk::NewPath(serverPath);
    const auto c = vesk::xsql::ToCivil(created, false);
    return fmt::sprintf("%s(%04d-%02d-%02d %02d.%02d.%02d).%s", name.FileNameOnly(), c.year, c.month, c.day, c.hour,
                        c.minute, c.second, name.Ext());
}

bool trGetRevision::process(session& s) {
    auto serverPath = revisionServerPath(*this, s, path.v, true);
    if (!serverPath) return true;
    if (s.isReadonlyFile(*serverPath)) {
        return failInfo(s,
                        "Requested getting a revision of the file '%s' but the drive type is READONLY, so the "
                        "request has been denied",
                        *serverPath);
    }
    // A failed read counts as a missing row.
    auto [row, err] = common.db.QueryCol(
        "select revision_path, created from revision_info where file_hash = ? and seq = ?",
        vesk::StringHash(*serverPath), seq.v);
    const std::string revisionFile = err ? "" : row.StringAt(0);
    auto source = revisionFile.empty() ? vesk::Result<std::string>{"", vesk::fail("no revision")}
                                       : revisionFilePath(revisionFile);
    struct stat st {};
    if (!source.ok() || ::stat(source.value.c_str(), &st) != 0) return failWarn(s, "Can't find the revision file");

    // Never over a file that is there already: the copy takes the first free
    // name, and the answer names the one taken. A name another request takes
    // while the copy runs is left to it, and the next free one is tried.
    const std::string folder = vesk::NewPath(*serverPath).ParentPath();
    const std::string wanted = vesk::JoinPath(folder, revisionCopyName(*serverPath, row.TimeAt(1)));
    std::string taken;
    for (int attempt = 0; attempt < 100 && taken.empty(); ++attempt) {
        auto free = vesk::files::FileName4Conflict(wanted);
        if (!free.ok()) break;
        if (copyFileNoReplace(source.value, free.value)) {
            taken = free.value;
        } else if (!vesk::files::Exists(free.value)) {
            break;  // the copy itself failed
        }
    }
    if (taken.empty()) {
        return failErr(s, "Can't get the revision file because couldn't copied the revision to the temp file");
    }
    tempFile.v = vesk::NewPath(taken).FileName();
    s.revisionTempFiles[tempFile.v] = taken;
    return succeed();
}

}  // namespace vorn
