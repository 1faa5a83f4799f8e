#include "vornserver/revision/revisionRequest.h"

#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/sessionbase.h"
#include "vornserver/storage/secretFolder.h"

namespace vorn {

std::optional<std::string> revisionServerPath(sessionbase& t, session& s, const std::string& clientPath,
                                              bool copyForm) {
    const auto& settings = common.VornServerInfo.ServerInfo;
    if (clientPath.empty()) {
        t.refuse("Invalid request");
        return std::nullopt;
    }
    if (settings.RevisionPath.empty()) {
        if (copyForm) {
            warnlog.Printf("The revision path doesn't provided");
            t.failErr(s, "The revision path doesn't provided");
        } else {
            t.failWarn(s, "The revision path doesn't provided");
        }
        return std::nullopt;
    }
    auto path = vesk::ConfinePath(settings.ServicePath, clientPath);
    if (!path.ok()) {
        t.refuse("Invalid request");
        return std::nullopt;
    }
    if (!isAccessiblePathEx(s.orgID, s.userID, path.value)) {
        t.failInfo(s, "The path can't be accessed by the user");
        return std::nullopt;
    }
    return path.value;
}

}  // namespace vorn
