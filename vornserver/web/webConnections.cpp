// The web routes over the live client connections: list them and the
// registered client sessions, and switch the mount mode of a user's
// connections for the web-protection appliance.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/web/webDocs.h"

namespace vorn {

// Answers three web requests from the shared sessions table, taking sessionsSync whenever it walks
// the table or reads its size. One route groups the entries by user; another pairs the table's
// size with a list that getActiveSessionsInfo supplies once the lock is released. The third checks
// the caller's address, then the user, then the mode, and writes a new mountDiskType into every
// entry of that user. Each ends in param.Success or param.Fail, and none uses the web session it
// is handed.
void webDoc::getActiveConnections(vesk::web::Param& param, webSession&) {
    using nlohmann::json;
    // Holds copies, so the answer can be built after the lock is released; as an ordered map it
    // also lists users in the order of their IDs.
    std::map<std::string, json> users;
    size_t connections = 0;
    {
        std::lock_guard lock(sessionsSync);
        connections = sessions.size();
        for (const auto& [key, s] : sessions) {
            json& user = users[s->userID];
            // A user's first entry finds a null value, which gets both arrays at once: someone
            // with only a collector still has an empty "clients" array.
            if (user.is_null()) {
                user = json{{"clients", json::array()}, {"collectors", json::array()}, {"user_id", s->userID}};
            }
            user[s->isCollector ? "collectors" : "clients"].push_back({{"ip", s->clientAddress}, {"mac", s->macAddress}});
        }
    }
    json list = json::array();
    for (auto& [id, user] : users) list.push_back(std::move(user));
    param.Ret["active_connections"] = std::move(list);
    param.Ret["connections"] = connections;
    param.Success();
}

void webDoc::getActiveSessions(vesk::web::Param& param, webSession&) {
    size_t connections = 0;
    {
        std::lock_guard lock(sessionsSync);
        connections = sessions.size();
    }
    // Asked after the table is let go: a slow headquarters server must not
    // hold up the logins of every client.
    nlohmann::json list = nlohmann::json::array();
    for (const sessionInfo& s : getActiveSessionsInfo()) {
        list.push_back({{"mac_address", s.macAddress},
                        {"machine_name", s.machineName},
                        {"read_bytes", s.readBytes},
                        {"session_id", s.sessionID},
                        {"user_id", s.userID},
                        {"wrote_bytes", s.wroteBytes}});
    }
    param.Ret["active_sessions"] = std::move(list);
    // Counted before the list was fetched, so the two may disagree when clients come or go in
    // between.
    param.Ret["connections"] = connections;
    param.Success();
}

void webDoc::modeChange(vesk::web::Param& param, webSession&) {
    if (!isAllowIP(param.Request.RemoteAddr, common.VornServerInfo.WebServerInfo).admitted) {
        param.Fail("The client address not allowed accesses this web!");
        return;
    }
    const std::string userID = param.GetParam("user_id");
    if (userID.empty()) {
        param.Fail("Parameter 'user_id' required");
        return;
    }
    const std::string mode = param.GetParam("mode");
    // Compared exactly: "Read_Only" or "read_only " is refused, which leaves just two values for
    // the mapping to 1 or 2 below.
    if (mode != "read_only" && mode != "read_write") {
        param.Fail("Parameter 'mode' must be 'read_only' or 'read_write'");
        return;
    }
    infolog.Printf("Requested change a mode for the user '%s' to '%s'", vesk::strutils::LogCut(userID), mode);
    const int64_t diskType = mode == "read_only" ? 1 : 2;
    {
        // Held over the whole walk, so another holder of the lock never sees a user's connections
        // half switched.
        std::lock_guard lock(sessionsSync);
        for (const auto& [key, s] : sessions) {
            if (s->userID != userID) continue;
            infolog.Printf("Found the user '%s' session and changed its mode", vesk::strutils::LogCut(userID));
            s->mountDiskType = diskType;
        }
    }
    param.Success();
}

}  // namespace vorn
