/*
 * Resolves the client's path to a server path and answers the highest seq stored under its hash,
 * or 0 when there is none.
 */
#include "vornserver/revision/trGetRevisionCount.h"

#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"
#include "vornserver/revision/revisionRequest.h"

namespace vorn {

void trGetRevisionCount::setVars() {
    sessionbase::setVars();
    req = {&path};
    res.push_back(&count);
}

bool trGetRevisionCount::process(session& s) {
    auto serverPath = revisionServerPath(*this, s, path.v);
    if (!serverPath) return true;
    // A failed read counts as no revisions.
    auto [top, err] = common.db.QueryCol("select ifnull(max(seq), 0) from revision_info where file_hash = ?",
                                         vesk::StringHash(*serverPath));
    // max() without a group by yields one row even for a file with no revisions, so column 0 can
    // be read whenever the query succeeded.
    count.v = err ? 0 : static_cast<int16_t>(top.Int64At(0));
    return succeed();
}

}  // namespace vorn
