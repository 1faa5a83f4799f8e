/*
 * Creates cookie sessions, keeps them in a table by ID and drops the idle ones. A request starts
 * with Open, which finds a stored session or makes one outside the table; KeepIfStored later
 * stores that new one or releases it. Sweep, run periodically by one background thread, removes
 * sessions past their idle limit. A single mutex covers the map, the factory and the access times,
 * and the release helper is called only after that mutex is free.
 */
#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/printf.h>

#include "vesk/log/log.h"
#include "vesk/web/web.h"

namespace vesk::web {

namespace {

// The 36-character lower-case text of a random version 4 UUID; throws when the
// random source fails, which aborts the request that needed it.
std::string newSessionID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a session ID");
    // These two masks set the UUID version and variant: 0xFF in b[6] becomes 0x4F and in b[8]
    // becomes 0xBF, so the third group starts with 4 and the fourth with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::sprintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                        b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Swallows whatever Release throws, so one failing session cannot stop Sweep's loop over the rest.
void releaseLogged(const Session& session) {
    if (!session.CustomSession) return;
    try {
        session.CustomSession->Release();
    } catch (const std::exception& e) {
        Err.Printf("Releasing the web session '%s' failed: %s", session.SessionID, e.what());
    } catch (...) {
        Err.Printf("Releasing the web session '%s' failed", session.SessionID);
    }
}

}  // namespace

SessionTable::SessionTable(NewCustomSession factory) : factory_(std::move(factory)) {}

SessionTable::~SessionTable() {
    if (sweeper_.joinable()) {
        sweeper_.request_stop();
        sweeper_.join();
    }
}

void SessionTable::SetFactory(NewCustomSession factory) {
    std::lock_guard lock(sessionSync);
    factory_ = std::move(factory);
}

SessionTable::Opened SessionTable::Open(const std::string* id) {
    // A request without a cookie makes a session for sure: its ID is drawn
    // before the table is locked, which every request takes.
    std::string freshID = id ? std::string() : newSessionID();
    std::lock_guard lock(sessionSync);
    const auto now = Clock::current().now();
    if (id) {
        auto it = sessions.find(*id);
        if (it != sessions.end()) {
            it->second.session->LastAccessed = now;
            it->second.returned = true;
            return {it->second.session, false};
        }
    }
    auto session = std::make_shared<Session>();
    if (factory_) session->CustomSession = factory_();
    // An unknown ID is not adopted: freshID is empty then, so a new one is drawn here, under the
    // lock.
    session->SessionID = freshID.empty() ? newSessionID() : std::move(freshID);
    session->LastAccessed = now;
    return {session, true};
}

bool SessionTable::KeepIfStored(const std::shared_ptr<Session>& session) {
    if (session->CustomSession && session->CustomSession->Stored()) {
        std::lock_guard lock(sessionSync);
        // Starts as not returned, so the 5-minute limit holds until Open sees this ID again and
        // switches it to 60.
        sessions[session->SessionID] = Entry{session, false};
        return true;
    }
    releaseLogged(*session);
    return false;
}

void SessionTable::Sweep() {
    // Declared outside the locked block so that the removed sessions outlive the lock and can be
    // released without it.
    std::vector<std::shared_ptr<Session>> dropped;
    {
        std::lock_guard lock(sessionSync);
        const auto now = Clock::current().now();
        for (auto it = sessions.begin(); it != sessions.end();) {
            const auto limit = std::chrono::minutes(it->second.returned ? sessionTimeout : unreturnedTimeout);
            // Strictly greater: a returned session idle exactly 60 minutes stays, one nanosecond
            // more and it goes.
            if (now - it->second.session->LastAccessed > limit) {
                dropped.push_back(std::move(it->second.session));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& session : dropped) releaseLogged(*session);
}

void SessionTable::StartSweeper() {
    std::lock_guard lock(sessionSync);
    if (sweeper_.joinable()) return;
    sweeper_ = std::jthread([this](std::stop_token stop) {
        while (Clock::current().sleepFor(sweepPeriod, stop)) Sweep();
    });
}

std::shared_ptr<Session> SessionTable::Find(const std::string& id) {
    std::lock_guard lock(sessionSync);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.session;
}

std::size_t SessionTable::Size() {
    std::lock_guard lock(sessionSync);
    return sessions.size();
}

}  // namespace vesk::web
