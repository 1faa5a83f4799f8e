/*
 * Sets a file's access and modification times from seconds and nanoseconds. attributeChangePath
 * checks the path using the refusal texts given here. process then either returns the reply of
 * that step or passes the held entry to setUtimens, whose result goes back in resultValue.
 */
#include "vornserver/attributes/trUtimens.h"

#include "vornserver/attributes/attributeChange.h"
#include "vornserver/attributes/posixCalls.h"

namespace vorn {

void trUtimens::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&lastAccessSec);
    req.push_back(&lastAccessNsec);
    req.push_back(&lastModifySec);
    req.push_back(&lastModifyNsec);
    res.push_back(&resultValue);
}

bool trUtimens::process(session& s) {
    const attributeChangeStep step = attributeChangePath(
        *this, s, path.v, resultValue,
        {"Requested set a file time for '%s' rejected because the server running as Native WORM mode",
         "Requested sets a file time for '%s' rejected because of the folder where the place consists the file has "
         "been frozen",
         failLevelInfo,
         "Requested an change a time for '%s' but the drive type is READONLY, so the request has been denied"});
    // When goOn is false the step has settled the reply, so it is returned as is and step.held
    // stays unused.
    if (!step.goOn) return step.reply;
    resultValue.v = static_cast<int16_t>(
        setUtimens(step.held, lastAccessSec.v, lastAccessNsec.v, lastModifySec.v, lastModifyNsec.v));
    return succeed();
}

}  // namespace vorn
