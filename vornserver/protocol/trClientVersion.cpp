/*
 * Returns common.clientVersion as it stands when process runs; the push order in setVars is the
 * order on the wire.
 */
#include "vornserver/protocol/trClientVersion.h"

#include "vornserver/core/common.h"

namespace vorn {

void trClientVersion::setVars() {
    base::setVars();
    res.push_back(&result);
    res.push_back(&resultText);
    res.push_back(&clientVersion);
}

bool trClientVersion::process(session&) {
    result.set(true);
    resultText.v = "success";
    clientVersion.v = common.clientVersion;
    return true;
}

}  // namespace vorn
