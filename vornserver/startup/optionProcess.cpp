/*
 * Picks one action from the command line and the loaded settings and runs it to an exit status, or
 * gives no status when start-up is to go on and serve. -stop and -status talk to the running
 * server: its lock record gives the web port and the token, the server proves itself with that
 * token, and the login made on the way carries the request that follows. The other actions work in
 * this process through the shared `common`, so the settings must be loaded before an action is
 * chosen, and the database must be open before a history is asked for. Results and refusals alike
 * go to standard output.
 */
#include "vornserver/startup/optionProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <fmt/printf.h>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/database/pool.h"
#include "vesk/files/files.h"
#include "vesk/http/http.h"
#include "vesk/props/props.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/instanceProof.h"
#include "vornserver/core/timeText.h"
#include "vornserver/history/activityHistory.h"
#include "vornserver/protection/wormStorage.h"
#include "vornserver/search/fileSearchIndex.h"
#include "vornserver/startup/instanceLock.h"
#include "vornserver/startup/startup.h"
#include "vornserver/state/userNames.h"

namespace vorn {

namespace {

constexpr int exitRefused = exitStartupFailed;

// Writes the bytes as they are, so a percent sign in a path or a name is not taken for a format.
// The flush puts the text out at once, even when standard output is a pipe or a file.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void println(const std::string& text) { print(text + "\n"); }

// Answer records of the running server's routes. A field the answer leaves out
// keeps its zero value; a field of another type fails the decoding.
template <class T>
void field(const nlohmann::json& j, const char* name, T& value) {
    if (j.contains(name)) j.at(name).get_to(value);
}

// Also decodes the answer to /shutdown, of which only `result` is read. An answer without `result`
// counts as a refusal, since the field starts as false.
struct loginAnswer {
    bool result = false;
    std::string proof;  // the server's answer to the challenge
};
void from_json(const nlohmann::json& j, loginAnswer& a) {
    field(j, "result", a.result);
    field(j, instanceProofKey, a.proof);
}

struct activeSession {
    std::string userID, sessionID, macAddress, machineName;
    uint64_t readBytes = 0, wroteBytes = 0;
};
void from_json(const nlohmann::json& j, activeSession& s) {
    field(j, "user_id", s.userID);
    field(j, "session_id", s.sessionID);
    field(j, "mac_address", s.macAddress);
    field(j, "machine_name", s.machineName);
    field(j, "read_bytes", s.readBytes);
    field(j, "wrote_bytes", s.wroteBytes);
}

struct activeSessionsAnswer {
    bool result = false;
    int64_t connections = 0;
    std::vector<activeSession> sessions;
};
void from_json(const nlohmann::json& j, activeSessionsAnswer& a) {
    field(j, "result", a.result);
    field(j, "connections", a.connections);
    // A null list is read as no sessions. Without the check it would reach the conversion to a
    // vector, which throws on null.
    if (j.contains("active_sessions") && !j.at("active_sessions").is_null()) j.at("active_sessions").get_to(a.sessions);
}

// The address of the running server's web interface: the configured local
// address and the port the server recorded as bound.
std::string baseURL(int port) {
    return fmt::sprintf("http://%s:%d", common.VornServerInfo.WebServerInfo.LocalAddress, port);
}

// How long -stop waits for the server to end after it accepted the shutdown:
// the server waits up to 30 s for running encryption jobs first.
constexpr std::chrono::seconds shutdownEndWait{60};

// The running server of this configuration, reached through its web interface
// and logged in with `client` once it proved that it holds the token of the
// configuration's lock file. nullopt: the reason is printed (`notRunning` when
// no server of this configuration runs) and the action ends refused.
std::optional<runningServer> reachOwnServer(vesk::http::Client& client, const char* action,
                                            const std::string& notRunning) {
    auto found = runningInstance(common.configPath);
    // A lock file that cannot be read is reported as such and not as a server that is not running:
    // nothing is known about the server then.
    if (found.err) {
        println(found.err.text());
        return std::nullopt;
    }
    if (!found.value) {
        println(notRunning);
        return std::nullopt;
    }
    const runningServer& server = *found.value;
    // A server holds its lock before it has bound its ports, so the record may be found half
    // filled. Without a port there is nowhere to ask, and without the token no proof could be
    // checked.
    if (server.webPort == portNotServed || server.webPort == portNotYetKnown || server.token.empty()) {
        println(fmt::sprintf("The server of this configuration runs (%s), but %s: %s cannot reach it. End it with "
                             "kill -TERM %d",
                             describeRunning(server),
                             server.webPort == portNotServed ? "its web interface does not answer"
                                                             : "it has not bound its web port yet",
                             action, server.pid));
        return std::nullopt;
    }
    // A new random challenge for each run, so that a proof given to an earlier command does not
    // fit this one.
    auto challenge = vesk::GenerateAESKey(256);
    if (challenge.err) {
        println(challenge.err.text());
        return std::nullopt;
    }
    const std::string challengeText = vesk::HexEncode(challenge.value);
    const std::string url = baseURL(server.webPort);
    loginAnswer login;
    // Only the challenge is sent; the token stays in this process. The answer also sets the
    // session cookie, which `client` keeps for the caller's next post.
    if (vesk::Error err = vesk::http::HTTPFormPostEx(client, url + "/selfLogin",
                                                     vesk::http::Form{{instanceChallengeField, {challengeText}}},
                                                     login)) {
        println(fmt::sprintf("The server of this configuration runs (%s), but no answer of it comes from %s (%s): "
                             "%s asked nothing more",
                             describeRunning(server), url, err.text(), action));
        return std::nullopt;
    }
    // The proof is worked out here from the recorded token and the same challenge text, then
    // compared. A program that merely took over the port does not know the token, so it fails here
    // and receives neither a shutdown nor a status request.
    if (!login.result || login.proof.empty() ||
        !vesk::SameSecret(login.proof, instanceProof(server.token, challengeText))) {
        println(fmt::sprintf("Another program answers on %s, not the server of this configuration (%s): %s asked "
                             "nothing more of it",
                             url, describeRunning(server), action));
        return std::nullopt;
    }
    // Returns a copy, since `server` refers into `found`, which ends with this function.
    return server;
}

vesk::http::ClientOptions commandClientOptions() {
    vesk::http::ClientOptions options;
    options.keepCookies = true;  // the login's session cookie goes with the second post
    options.connectTimeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(30);
    return options;
}

// Whether the server `pid` has let go of the configuration's lock.
bool serverEnded(pid_t pid) {
    auto found = runningInstance(common.configPath);
    // An unreadable lock file counts as not ended, so the caller keeps waiting. A holder with
    // another pid counts as ended: a new server has already taken the lock, and waiting for a free
    // one could then last until the deadline.
    return !found.err && (!found.value || found.value->pid != pid);
}

int stopServer() {
    vesk::http::Client client(commandClientOptions());
    std::optional<runningServer> server = reachOwnServer(client, "-stop", "The server hasn't running now");
    if (!server) return exitRefused;
    loginAnswer shutdown;
    // Goes through the same `client` that logged in; a new one would lack the session cookie. A
    // failed post and an answer with `result` false end alike.
    if (vesk::http::HTTPFormPostEx(client, baseURL(server->webPort) + "/shutdown", vesk::http::Form{}, shutdown) ||
        !shutdown.result) {
        println("Can't stop the server");
        return exitRefused;
    }
    // Said only once the process is gone, so that a start right after finds the configuration free.
    auto& clock = vesk::Clock::current();
    const auto deadline = clock.now() + shutdownEndWait;
    // The lock is looked at before the deadline, so a server that is already gone is reported as
    // shut down without a pause. Otherwise it is looked at about every 50 ms until shutdownEndWait
    // has passed; the server may still end after that, but the command reports a refusal.
    while (!serverEnded(server->pid)) {
        if (clock.now() > deadline) {
            println(fmt::sprintf("The server accepted the shutdown but still runs (pid %d)", server->pid));
            return exitRefused;
        }
        clock.sleepFor(std::chrono::milliseconds(50));
    }
    println("The server has been shutdown");
    return exitDone;
}

int serverStatus() {
    vesk::http::Client client(commandClientOptions());
    std::optional<runningServer> server = reachOwnServer(client, "-status", "The server doesn't running now!");
    if (!server) return exitRefused;
    activeSessionsAnswer sessions;
    // As with -stop, the request depends on the login that reachOwnServer made with this `client`.
    if (vesk::http::HTTPFormPostEx(client, baseURL(server->webPort) + "/getActiveSessions", vesk::http::Form{},
                                   sessions) ||
        !sessions.result) {
        println("Can't get the active sessions information from the running server. System error occurred");
        return exitRefused;
    }
    const auto& pool = common.db.PoolHandle();
    const size_t dbConnections = pool ? pool->OpenConnections() : 0;
    // Counts in decimal whatever their width and sign.
    std::string out = fmt::sprintf("The server of this configuration: %s\n", describeRunning(*server));
    out += fmt::sprintf("%s connection(s) has established\n", std::to_string(sessions.connections));
    out += fmt::sprintf("%s database connection(s) has established\n", std::to_string(dbConnections));
    out += fmt::sprintf("%s session(s) has active ---\n", std::to_string(sessions.sessions.size()));
    for (const activeSession& s : sessions.sessions) {
        out += fmt::sprintf("\t%s : %s (mac:%s) (machine_name:%s) (read bytes:%s) (wrote bytes:%s)\n", s.userID,
                            s.sessionID, s.macAddress, s.machineName, std::to_string(s.readBytes),
                            std::to_string(s.wroteBytes));
    }
    // The report is put together first and written in one piece, after the answer has been decoded
    // in full.
    print(out);
    return exitDone;
}

// A base-10 64-bit integer, as a whole text with an optional sign.
std::optional<int64_t> parseInt(const std::string& text) {
    std::string_view digits = text;
    // from_chars takes a minus sign but no plus sign, so one plus is removed by hand. "+7" gives 7
    // and "-7" gives -7, while "++7" and "+-7" are refused.
    if (digits.starts_with("+")) digits.remove_prefix(1);
    if (digits.empty() || digits.starts_with("+") || (digits.starts_with("-") && text.starts_with("+"))) {
        return std::nullopt;
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    // The end must be reached, so "7d" is refused and not read as 7. A number beyond 64 bits is
    // reported through `ec` and refused as well.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The days of -days; 0 stands for a week.
std::optional<int64_t> historyDays(const vesk::CmdLine& cmd) {
    std::optional<int64_t> days = parseInt(cmd.Get("-days"));
    // Only a 0 that was really given becomes 7. A text that is no number stays nullopt, and a
    // negative number passes through to the range check.
    if (days && *days == 0) days = 7;
    return days;
}

// A window the history can reach back: its start must stay a time, and the
// hours of a larger one overflow.
bool historyDaysFit(int64_t days) { return days >= -maxHistoryDays && days <= maxHistoryDays; }

int orgHistory(const vesk::CmdLine& cmd) {
    const std::optional<int64_t> orgID = parseInt(cmd.Get("-orghist"));
    // The days are read only when the organization's number is valid; either one missing ends in
    // the same message.
    const std::optional<int64_t> days = orgID ? historyDays(cmd) : std::nullopt;
    if (!orgID || !days) {
        println("Invalid argument");
        return exitRefused;
    }
    if (!historyDaysFit(*days)) {
        println("Invalid argument");
        // The flag selects the usage text: true here for -orghist, false in personalHistory for
        // -phist.
        displayHistoryUsage(true);
        return exitRefused;
    }
    std::string name;
    // The name serves the heading alone. When the lookup fails, it is emptied and the history is
    // still listed under a blank name.
    if (common.db.QueryRow("select oi_name from org_info where oi_orgid = ?", *orgID).Scan(name)) name.clear();
    auto history = orgActHistory({*orgID}, *days, true);
    if (history.err) {
        println(history.err.text());
        return exitRefused;
    }
    std::string out = fmt::sprintf("\nHistory of files in %s ---\n", name);
    for (const recentItem& item : history.value) {
        out += fmt::sprintf("'%s' by %s last updated(created) at %s\n", item.path, getUserName(item.userID),
                            timeText(item.lastIssueTime));
    }
    print(out);
    return exitDone;
}

int personalHistory(const vesk::CmdLine& cmd) {
    const std::string userID = cmd.Get("-phist");
    const std::optional<int64_t> days = historyDays(cmd);
    if (!days) {
        println("Invalid argument");
        return exitRefused;
    }
    if (!historyDaysFit(*days)) {
        println("Invalid argument");
        displayHistoryUsage(false);
        return exitRefused;
    }
    const std::string name = getUserName(userID);
    // Here the name also decides whether the user exists: a user ID without a name ends the action
    // before the history is asked for.
    if (name.empty()) {
        println("Invalid user ID");
        return exitRefused;
    }
    auto history = personalActHistory(userID, *days, true);
    if (history.err) {
        println(history.err.text());
        return exitRefused;
    }
    std::string out = fmt::sprintf("\nHistory of files for the user %s ---\n", name);
    for (const recentItem& item : history.value) {
        out += fmt::sprintf("'%s' last updated(created) at %s\n", item.path, timeText(item.lastIssueTime));
    }
    print(out);
    return exitDone;
}

int indexing(const vesk::CmdLine& cmd) {
    // The shared pointer keeps the index alive until the action is over. It is empty when no index
    // was set up, and the action is refused then.
    std::shared_ptr<fileSearchIndex> index = currentSearchIndex();
    if (!index) {
        println("The search index is not available");
        return exitRefused;
    }
    // One task for each run: -remove_trash wins over -reset when both are given, and files are
    // indexed only when neither is.
    if (cmd.ExistsArg("-remove_trash")) {
        index->removeTrash();
    } else if (cmd.ExistsArg("-reset")) {
        index->reset();
    } else {
        const auto& indexing = common.VornServerInfo.IndexingInfo;
        // The configured extensions are one comma-separated text: "txt,pdf" is passed on as the
        // two entries txt and pdf.
        index->indexing(common.VornServerInfo.ServerInfo.ServicePath, vesk::strutils::Split(indexing.Exts, ","));
    }
    return exitDone;
}

int switchProtect(const vesk::CmdLine& cmd) {
    if (!common.VornServerInfo.ServerInfo.KelmWendalMode) {
        println("Can use the -switch option only in the case of the server running as Kelm Wendal mode.");
        return exitRefused;
    }
    // Only the exact text off turns the protection off. Any other value, such as OFF, turns it on.
    protectSwitchOff(cmd.Get("-switch") == "off");
    return exitDone;
}

int resetWORMAction() {
    // Both settings are needed: the mode itself and its native WORM storage. Either one missing
    // refuses the action before any storage is touched.
    if (!common.VornServerInfo.ServerInfo.KelmWendalMode || !common.VornServerInfo.KelmWendal.NativeWORM) {
        println("Can use the -resetworm option only in the case of the server running as Kelm Wendal WORM mode");
        return exitRefused;
    }
    if (vesk::Error err = resetWORM()) {
        std::string text = err.text();
        // The error text may bring its own line end, so one is added only where it is missing.
        if (!text.ends_with("\n")) text += "\n";
        print(text);
        return exitRefused;
    }
    return exitDone;
}

}  // namespace

// The order of the checks is the precedence: help wins over everything, and in the first group the
// option tested first wins, so -start with -stop starts. In Kelm Wendal mode that group is not
// looked at, and -stop alone gives none. -start is only remembered, so that -start with -switch
// still yields protectSwitch.
commandAction chosenAction(const vesk::CmdLine& cmd) {
    if (cmd.ExistsArg("-help") || cmd.ExistsArg("--help")) return commandAction::help;
    // -start goes on to the edition mode's actions and, without them, serves.
    bool start = false;
    if (!common.VornServerInfo.ServerInfo.KelmWendalMode) {
        if (cmd.ExistsArg("-start")) {
            start = true;
        } else if (cmd.ExistsArg("-stop")) {
            return commandAction::stop;
        } else if (cmd.ExistsArg("-status")) {
            return commandAction::status;
        } else if (cmd.ExistsArg("-orghist")) {
            return commandAction::orgHistory;
        } else if (cmd.ExistsArg("-phist")) {
            return commandAction::personalHistory;
        } else if (cmd.ExistsArg("-indexing")) {
            return commandAction::indexing;
        }
    }
    if (cmd.ExistsArg("-switch")) return commandAction::protectSwitch;
    if (cmd.ExistsArg("-resetworm")) return commandAction::resetWORM;
    return start ? commandAction::start : commandAction::none;
}

// Tells which actions may run while a server of this configuration is up. Indexing, the WORM reset
// and serving itself may not. An action added to the enum falls under the default and counts as
// one that may not until it is listed here.
bool runsBesideServer(commandAction action) {
    switch (action) {
        case commandAction::help:
        case commandAction::stop:
        case commandAction::status:
        case commandAction::orgHistory:
        case commandAction::personalHistory:
        case commandAction::protectSwitch:
            return true;
        default:
            return false;
    }
}

// A value is the status the process ends with; nullopt lets start-up go on to serve. A command
// line without a known action therefore behaves like -start here.
std::optional<int> optionProcess(const vesk::CmdLine& cmd) {
    switch (chosenAction(cmd)) {
        case commandAction::help:
            displayHelp();
            return exitDone;
        case commandAction::stop:
            return stopServer();
        case commandAction::status:
            return serverStatus();
        case commandAction::orgHistory:
            return orgHistory(cmd);
        case commandAction::personalHistory:
            return personalHistory(cmd);
        case commandAction::indexing:
            return indexing(cmd);
        case commandAction::protectSwitch:
            return switchProtect(cmd);
        case commandAction::resetWORM:
            return resetWORMAction();
        case commandAction::start:  // start-up holds the lock: no server of this configuration runs
        case commandAction::none:
            return std::nullopt;
    }
    return std::nullopt;
}

// Works on the shared settings store when there is one and otherwise on a store of its own over
// the same database, which lasts for this call. In both cases the store is reloaded before the
// switch is set and flushed after it, so keep new settings between those two calls.
void protectSwitchOff(bool off) {
    // Start-up makes the settings store after the actions have run.
    std::shared_ptr<vesk::props::Props> props = common.props ? common.props : vesk::props::New(common.db);
    props->Reload();
    if (off) {
        props->SetString("protect_switch", "off");
        println("The protect switch has off. NOTE!! The Kelm Wendal can't protect the freezed folders while the switch "
                "has off.");
    } else {
        props->SetString("protect_switch", "on");
        println("The protect switch has on.");
    }
    props->Flush();
}

}  // namespace vorn
