/*
 * Runs an HTTP server on a loopback port and answers three POST routes from state that a test sets
 * beforehand. Handlers run on the server's threads while the test calls the setters, so both sides
 * go through the one mutex in Impl. A caller logs in first to get the cookie, then sends it back
 * to the other two routes. Requests are noted before they are judged, so refused ones show up in
 * requests() too.
 */
#include "testing/cmdRoutes.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vesk/web/httplib_config.h"

namespace vtest {

struct CmdRoutes::Impl {
    httplib::Server server;
    std::mutex mutex;  // guards the fields below
    bool loginResult = true;
    bool shutdownResult = true;
    bool sessionsResult = true;
    int connections = 0;
    std::vector<ActiveSession> sessions;
    std::vector<Request> requests;
    std::string proofField, proofKey;
    Prover prover;
};

namespace {

// Callers pass a braced list of pairs, which the JSON library turns into an object.
void answer(httplib::Response& res, const nlohmann::json& body) {
    res.set_content(body.dump() + "\n", "application/json; charset=utf-8");
}

}  // namespace

CmdRoutes::CmdRoutes() : impl_(std::make_unique<Impl>()), cookie_("vesksessionID=3f1c2a7e-cmd-routes") {
    Impl& s = *impl_;
    const std::string cookie = cookie_;
    // Takes the mutex itself and releases it on return. The mutex is not recursive, so handlers
    // must call this before they lock.
    auto record = [&s](const httplib::Request& req) {
        std::lock_guard lock(s.mutex);
        s.requests.push_back({req.path, req.get_header_value("Cookie")});
    };
    // Compares the whole Cookie header, so a second cookie beside the right one counts as not
    // logged in.
    auto loggedIn = [cookie](const httplib::Request& req) { return req.get_header_value("Cookie") == cookie; };
    s.server.Post("/selfLogin", [&s, record, cookie](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(s.mutex);
        if (!s.loginResult) return answer(res, {{"result", false}, {"message", "Unauthorized access"}});
        res.set_header("Set-Cookie", cookie + "; Path=/");
        nlohmann::json body = {{"result", true}, {"message", "success"}};
        // The prover runs with the mutex held, so it must not call back into this object.
        if (s.prover && req.has_param(s.proofField)) {
            body[s.proofKey] = s.prover(req.get_param_value(s.proofField));
        }
        answer(res, body);
    });
    s.server.Post("/shutdown", [&s, record, loggedIn](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(s.mutex);
        if (!loggedIn(req)) return answer(res, {{"result", false}, {"message", "You don't have a right to do that"}});
        // Only the answer is given here; the server keeps serving until the destructor stops it.
        answer(res, {{"result", s.shutdownResult}, {"message", "success"}});
    });
    s.server.Post("/getActiveSessions", [&s, record, loggedIn](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(s.mutex);
        // A result switched off by the test gives the same refusal as a missing cookie.
        if (!loggedIn(req) || !s.sessionsResult) {
            return answer(res, {{"result", false}, {"message", "You don't have a right to do that"}});
        }
        nlohmann::json list = nlohmann::json::array();
        for (const ActiveSession& a : s.sessions) {
            list.push_back({{"user_id", a.userID},
                            {"session_id", a.sessionID},
                            {"mac_address", a.macAddress},
                            {"machine_name", a.machineName},
                            {"read_bytes", a.readBytes},
                            {"wrote_bytes", a.wroteBytes}});
        }
        answer(res, {{"active_sessions", list}, {"connections", s.connections}, {"message", "success"}, {"result", true}});
    });
    // Binding happens before the thread starts, so port() is valid as soon as the constructor
    // returns.
    port_ = s.server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the stand-in of the command-line routes cannot listen");
    thread_ = std::thread([&s] { s.server.listen_after_bind(); });
}

CmdRoutes::~CmdRoutes() {
    // Stopping makes listen_after_bind return; without it the join would wait forever.
    impl_->server.stop();
    thread_.join();
}

void CmdRoutes::setLoginResult(bool result) {
    std::lock_guard lock(impl_->mutex);
    impl_->loginResult = result;
}

void CmdRoutes::setShutdownResult(bool result) {
    std::lock_guard lock(impl_->mutex);
    impl_->shutdownResult = result;
}

void CmdRoutes::setActiveSessions(int connections, std::vector<ActiveSession> sessions) {
    std::lock_guard lock(impl_->mutex);
    impl_->connections = connections;
    impl_->sessions = std::move(sessions);
}

void CmdRoutes::setActiveSessionsResult(bool result) {
    std::lock_guard lock(impl_->mutex);
    impl_->sessionsResult = result;
}

void CmdRoutes::setProver(std::string field, std::string key, Prover prover) {
    // One lock covers all three, so a login never pairs a new field with an old prover.
    std::lock_guard lock(impl_->mutex);
    impl_->proofField = std::move(field);
    impl_->proofKey = std::move(key);
    impl_->prover = std::move(prover);
}

std::vector<CmdRoutes::Request> CmdRoutes::requests() {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace vtest
