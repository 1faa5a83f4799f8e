#include "vornserver/attributes/trChmod.h"

#include "vornserver/attributes/attributeChange.h"
#include "vornserver/attributes/posixCalls.h"

namespace vorn {

void trChmod::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&mode);
    res.push_back(&resultValue);
}

bool trChmod::process(session& s) {
    const attributeChangeStep step = attributeChangePath(
        *this, s, path.v, resultValue,
        {"Requested changes a mode for '%s' rejected because of the server running as Native WORM mode",
         "Requested changes a mode for '%s' rejected because of the folder where the place consists the file has "
         "been frozen",
         failLevelInfo,
         "Requested an access for '%s' but the drive type is READONLY, so the request has been denied"});
    if (!step.goOn) return step.reply;
    // Only the permission bits: no client sets set-user-ID, set-group-ID or
    // sticky bits on a server that runs as root.
    resultValue.v = static_cast<int16_t>(setChmod(step.held, static_cast<uint32_t>(mode.v) & 0777));
    return succeed();
}

}  // namespace vorn
