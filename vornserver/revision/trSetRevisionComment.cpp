/*
 * Resolves the client's path and overwrites the comment in the revision row found by path hash and
 * seq.
 */
#include "vornserver/revision/trSetRevisionComment.h"

#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/revisionRequest.h"

namespace vorn {

void trSetRevisionComment::setVars() {
    sessionbase::setVars();
    req = {&path, &seq, &comment};
}

bool trSetRevisionComment::process(session& s) {
    auto serverPath = revisionServerPath(*this, s, path.v);
    if (!serverPath) return true;
    auto [res, err] = common.db.Exec("update revision_info set comment = ? where file_hash = ? and seq = ?", comment.v,
                                     vesk::StringHash(*serverPath), seq.v);
    // Only a database error fails the request: an update that matches no row is answered with
    // success.
    if (err) return failErr(s, "Can't update the revision comment. %s", err.text());
    return succeed();
}

}  // namespace vorn
