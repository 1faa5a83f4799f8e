#include "vornserver/revision/trGetRevision.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "vesk/base/fd.h"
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
    auto target = revisionHeldPath(*this, s, path.v, true, true);
    if (!target) return true;
    const std::string& file = target->path;
    if (s.isReadonlyFile(file)) {
        return failInfo(s,
                        "Requested getting a revision of the file '%s' but the drive type is READONLY, so the "
                        "request has been denied",
                        file);
    }
    // A failed read counts as a missing row.
    auto [row, err] = common.db.QueryCol(
        "select revision_path, created from revision_info where file_hash = ? and seq = ?", vesk::StringHash(file),
        seq.v);
    const std::string revisionFile = err ? "" : row.StringAt(0);
    auto source = revisionFile.empty() ? vesk::Result<std::string>{"", vesk::fail("no revision")}
                                       : revisionFilePath(revisionFile);
    struct stat st {};
    if (!source.ok() || ::stat(source.value.c_str(), &st) != 0) return failWarn(s, "Can't find the revision file");

    // Never over a file that is there already: the copy takes the first free
    // name, and the answer names the one taken. A name another request takes
    // while the copy runs is left to it, and the next free one is tried. The
    // names are looked at and taken in the folder held, never by its path.
    const vesk::HeldPath& beside = target->held;
    const vesk::UniqueFd in(::open(source.value.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const std::string folder = vesk::NewPath(file).ParentPath();
    const std::string wanted =
        vesk::JoinPath(vesk::DescriptorPath(beside.folder.get()), revisionCopyName(file, row.TimeAt(1)));
    std::string taken;
    for (int attempt = 0; beside.folder && in && attempt < 100 && taken.empty(); ++attempt) {
        auto free = vesk::files::FileName4Conflict(wanted);
        if (!free.ok()) break;
        const std::string name = vesk::NewPath(free.value).FileName();
        struct stat there {};
        if (copyOpenFile(in.get(), beside.folder.get(), name, vesk::JoinPath(folder, name), false)) {
            taken = name;
        } else if (::fstatat(beside.folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            break;  // the copy itself failed
        }
    }
    if (taken.empty()) {
        return failErr(s, "Can't get the revision file because couldn't copied the revision to the temp file");
    }
    tempFile.v = taken;
    // R9O5 removes the copy from this folder, wherever its path leads by then.
    const std::string real = vesk::JoinPath(vesk::NewPath(beside.real).ParentPath(), taken);
    s.revisionTempFiles[taken] = {
        vesk::JoinPath(folder, taken),
        std::make_shared<const vesk::HeldPath>(vesk::HeldPath{std::move(target->held.folder), taken, real})};
    return succeed();
}

}  // namespace vorn
