#include "vornserver/protocol/trCheckConnection.h"

namespace vorn {

bool trCheckConnection::process(session&) {
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
