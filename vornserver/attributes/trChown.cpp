/*
 * Changes the owner and group of a stored file once the shared attribute checks let it through.
 * Those checks come first, so a read-only drive refuses the request even when it names the
 * superuser.
 */
#include "vornserver/attributes/trChown.h"

#include "vornserver/attributes/attributeChange.h"
#include "vornserver/attributes/posixCalls.h"

namespace vorn {

void trChown::setVars() {
    sessionbase::setVars();
    // Values are read in this order: path, owner, group.
    req.push_back(&path);
    req.push_back(&owner);
    req.push_back(&group);
    res.push_back(&resultValue);
}

bool trChown::process(session& s) {
    // With no WORM text, native WORM leaves this change to the frozen check.
    const attributeChangeStep step = attributeChangePath(
        *this, s, path.v, resultValue,
        {std::nullopt,
         "Requested changes a owner for '%s' rejected because of the folder where the place consists the file has "
         "been frozen",
         failLevelWarn,
         "Requested an access for '%s' but the drive type is READONLY, so the request has been denied"});
    if (!step.goOn) return step.reply;
    // A client never hands a stored file to the superuser (-1 still leaves one
    // of the two unchanged).
    if (owner.v == 0 || group.v == 0) {
        // Either one being 0 is enough, and neither is then changed.
        resultValue.v = -1;
        return succeed();
    }
    resultValue.v = static_cast<int16_t>(setChown(step.held, owner.v, group.v));
    return succeed();
}

}  // namespace vorn
