/*
 * Copies the request text into a separate response variable, which setRes encodes afterwards.
 */
#include "vornserver/protocol/trCheckPacket.h"

namespace vorn {

void trCheckPacket::setVars() {
    base::setVars();
    req.push_back(&text);
    res.push_back(&textOut);
}

bool trCheckPacket::process(session&) {
    textOut.v = text.v;
    return true;
}

}  // namespace vorn
