/*
 * Releases the session's cursor for the requested handle and answers success, without asking
 * whether one existed.
 */
#include "vornserver/files/trFindFileClose.h"

#include "vornserver/protocol/session.h"

namespace vorn {

void trFindFileClose::setVars() {
    sessionbase::setVars();
    req = {&handle};
}

bool trFindFileClose::process(session& s) {
    s.releaseFindInfoHandle(handle.v);
    return succeed();
}

}  // namespace vorn
