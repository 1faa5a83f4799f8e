#include "vornserver/takeout/trApprovalTakeoutDocuments.h"

#include <string>

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"
#include "vornserver/takeout/takeoutApproval.h"

namespace vorn {

void trApprovalTakeoutDocuments::setVars() {
    sessionbase::setVars();
    req.insert(req.end(), {&takeoutID, &approved, &comment});
}

bool trApprovalTakeoutDocuments::process(session& s) {
    auto [tx, err] = common.db.Begin();
    checkErr(err);
    std::string failure;
    {
        // A raised failure rolls back on the way out; a refusal changed
        // nothing and is committed like a decision.
        auto end = tx.EndOnExit();
        failure = approvalTakeoutDocuments(tx, takeoutID.v, approved.get(), comment.v, s.userID);
        checkErr(tx.Commit());
    }
    if (!failure.empty()) return fail(s, "%s", failure);
    return succeed();
}

}  // namespace vorn
