/*
 * Replies through the inherited succeed() alone and leaves the session unread.
 */
#include "vornserver/protocol/trCheckConnection.h"

namespace vorn {

bool trCheckConnection::process(session&) {
    return succeed();
}

}  // namespace vorn
