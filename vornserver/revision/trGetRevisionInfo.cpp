/*
 * Joins two sources into one answer: the row in revision_info gives time, user and comment, while
 * the size is read from the stored revision file. If either is missing the request fails. The
 * user's name is looked up from the ID in the row.
 */
#include "vornserver/revision/trGetRevisionInfo.h"

#include <sys/stat.h>

#include <cerrno>

#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/revisionRequest.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

void trGetRevisionInfo::setVars() {
    sessionbase::setVars();
    req = {&path, &seq};
    res.insert(res.end(), {&sizeLow, &sizeHigh, &createdAt, &userID, &userName, &comment});
}

bool trGetRevisionInfo::process(session& s) {
    auto serverPath = revisionServerPath(*this, s, path.v);
    if (!serverPath) return true;
    auto [rows, err] = common.db.Query(
        "select file, revision_path, created, ifnull(user_id, ''), ifnull(comment, '') from revision_info "
        "where file_hash = ? and seq = ?",
        vesk::StringHash(*serverPath), seq.v);
    if (err || !rows.Next()) return failErr(s, "Can't find the revision information of the file '%s'", path.v);

    const std::string revisionFile = rows.StringAt(1);
    auto file = revisionFilePath(revisionFile);
    struct stat st {};
    if (!file.ok() || ::stat(file.value.c_str(), &st) != 0) {
        // errno belongs to stat only when the path resolved; otherwise stat was not called and the
        // resolver's own error is reported.
        const std::string why = file.ok() ? vesk::io::ErrnoText(errno) : file.err.text();
        return failErr(s, "Can't get the revision information of the file '%s'. error: %s", revisionFile, why);
    }
    // The 64-bit size travels as two signed halves: 5368709120 bytes give high 1 and low
    // 1073741824, but 3221225472 give high 0 and low -1073741824, so the low half has to be read
    // as unsigned.
    const auto size = static_cast<uint64_t>(st.st_size);
    sizeHigh.v = static_cast<int32_t>(static_cast<uint32_t>(size >> 32));
    sizeLow.v = static_cast<int32_t>(static_cast<uint32_t>(size));
    const auto c = vesk::xsql::ToCivil(rows.TimeAt(2), false);
    createdAt.v = fmt::sprintf("%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    userID.v = rows.StringAt(3);
    userName.v = getUserName(userID.v);
    comment.v = rows.StringAt(4);
    return succeed();
}

}  // namespace vorn
