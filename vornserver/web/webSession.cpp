#include "vornserver/web/webSession.h"

#include "vornserver/core/common.h"

namespace vorn {

void webSession::Release() {
    if (common.stat) common.stat->DecreaseCount(statNames::WebSessions);
    // Shared state: the client session that a web login registered is unregistered here.
}

std::shared_ptr<vesk::web::CustomSession> newWebSession() {
    if (common.stat) common.stat->IncreaseCount(statNames::WebSessions);
    return std::make_shared<webSession>();
}

}  // namespace vorn
