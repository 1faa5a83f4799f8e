#include "testing/hqserver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vesk/base/io.h"
#include "vesk/json/json.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/encryptSwitching.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/holds.h"
#include "vornserver/state/lockFiles.h"
#include "vornserver/state/sessionRegistry.h"
#include "vornserver/state/trash.h"

namespace vtest {

namespace {

using json = nlohmann::json;

bool readExactly(int fd, std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Like WriteAll, without a SIGPIPE when the client has gone.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

std::string str(const json& p, const char* key) { return p.value(key, std::string()); }
bool flag(const json& p, const char* key) { return p.value(key, false); }
int64_t num(const json& p, const char* key) { return p.value(key, int64_t{0}); }

json dispatch(const std::string& cmd, const json& p) {
    using namespace vorn;
    if (cmd == "registerClientSession") {
        return {{"result", true},
                {"sessionId", hqRegisterClientSession(str(p, "userId"), str(p, "clientAddress"),
                                                      str(p, "macAddress"), str(p, "machineName"))}};
    }
    if (cmd == "unregisterClientSession") {
        hqUnregisterClientSession(str(p, "sessionId"), flag(p, "releaseLocks"));
        return {{"result", true}, {"sessionId", str(p, "sessionId")}};
    }
    if (cmd == "updateClientSession") {
        return {{"result", hqUpdateClientSession(str(p, "sessionId"), str(p, "clientAddress"), str(p, "macAddress"),
                                                 str(p, "machineName"))}};
    }
    if (cmd == "heartbeat") return {{"result", true}, {"processed", hqHeartbeat(str(p, "sessionId"))}};
    if (cmd == "reportClose") {
        hqReportClose(str(p, "sessionId"), p.value("readBytes", uint64_t{0}), p.value("wroteBytes", uint64_t{0}));
        return {{"result", true}, {"return", true}};
    }
    if (cmd == "getActiveSessions") {
        json list = json::array();
        for (const sessionMap& s : hqGetActiveSessions()) {
            list.push_back({{"userId", s.userID},
                            {"sessionId", s.sessionID},
                            {"macAddress", s.macAddress},
                            {"machineName", s.machineName},
                            {"readBytes", s.readBytes},
                            {"wroteBytes", s.wroteBytes}});
        }
        return {{"result", true}, {"Sessions", list}};
    }
    if (cmd == "setClientMounted") {
        return {{"result", hqSetClientMounted(str(p, "sessionId"), str(p, "mountedLetter"), str(p, "serverPath"),
                                              flag(p, "overrideManualLockMode"))}};
    }
    if (cmd == "setClientUnmounted") {
        return {{"result", hqSetClientUnmounted(str(p, "sessionId"), str(p, "mountedLetter"))}};
    }
    if (cmd == "getClientMountInfo") {
        clientMountAnswer a = hqGetClientMountInfo(str(p, "sessionId"), str(p, "mountedLetter"));
        return {{"result", !a.err}, {"serverPath", a.serverPath}, {"overrideManualLockMode", a.overrideManualLockMode}};
    }
    if (cmd == "sessionValidateCheck") {
        sessionValidity v = hqSessionValidateCheck(str(p, "sessionId"), str(p, "userId"));
        return {{"result", v.result}, {"message", v.message}};
    }
    if (cmd == "lockFile") {
        return {{"result", true},
                {"return", hqLockFile(str(p, "fileName"), str(p, "userId"), str(p, "sessionId"),
                                      flag(p, "registerOnDB"), flag(p, "useAccessMode"))}};
    }
    if (cmd == "unlockFile") {
        return {{"result", true},
                {"return", hqUnlockFile(str(p, "fileName"), str(p, "userId"), flag(p, "ignoreError"),
                                        flag(p, "useAccessMode"))}};
    }
    if (cmd == "unlockFileForcely") {
        return {{"result", true}, {"processed", hqUnlockFileForcely(str(p, "fileName"), flag(p, "useAccessMode"))}};
    }
    if (cmd == "unlockAllFiles") {
        return {{"result", hqUnlockAllFiles(str(p, "userId"), flag(p, "useAccessMode"))}};
    }
    if (cmd == "whoisLockedFile") return {{"result", true}, {"return", hqWhoisLockedFile(str(p, "fileName"))}};
    if (cmd == "isLockedPath") return {{"result", true}, {"return", hqIsLockedPath(str(p, "path"), str(p, "userId"))}};
    if (cmd == "isPairLockedFile") {
        return {{"result", true}, {"return", hqIsPairLockedFile(str(p, "sessionId"), str(p, "fileName"))}};
    }
    if (cmd == "resetPairLockedFile") return {{"result", hqResetPairLockedFile(str(p, "sessionId"), str(p, "file"))}};
    if (cmd == "resetAllPairLockedFiles") return {{"result", hqResetAllPairLockedFiles(str(p, "sessionId"))}};
    if (cmd == "getUsingFiles") {
        json list = json::array();
        for (const std::string& f : hqGetUsingFiles(str(p, "userId"))) list.push_back({{"file", f}});
        return {{"result", true}, {"files", list}};
    }
    if (cmd == "setCoauthorFile") {
        return {{"result", true},
                {"processed", hqSetCoauthorFile(str(p, "file"), str(p, "userId"), flag(p, "registerOnDB"))}};
    }
    if (cmd == "releaseCoauthorFile") {
        return {{"result", true},
                {"processed", hqReleaseCoauthorFile(str(p, "file"), str(p, "userId"), flag(p, "ignoreError"))}};
    }
    if (cmd == "ownerCoauthorFile") return {{"result", true}, {"return", hqOwnerCoauthorFile(str(p, "fileName"))}};
    if (cmd == "isCoauthorFile") return {{"result", true}, {"return", hqIsCoauthorFile(str(p, "path"))}};
    if (cmd == "setAccessFile") {
        return {{"result", true}, {"return", hqSetAccessFile(str(p, "path"), str(p, "userId"), str(p, "sessionId"))}};
    }
    if (cmd == "resetAccessFile") {
        return {{"result", true}, {"return", hqResetAccessFile(str(p, "path"), str(p, "userId"))}};
    }
    if (cmd == "isAccessFile") return {{"result", true}, {"return", hqIsAccessFile(str(p, "path"), str(p, "userId"))}};
    if (cmd == "holdFile") {
        hqHoldFile(num(p, "handle"), static_cast<int>(num(p, "type")), str(p, "fileName"), str(p, "userId"),
                   flag(p, "registerOnDB"));
        return {{"result", true}, {"return", true}};
    }
    if (cmd == "reserveWriteHoldFile") {
        return {{"result", true},
                {"return", hqReserveWriteHoldFile(num(p, "handle"), str(p, "userId"), str(p, "fileName"))}};
    }
    if (cmd == "releaseHoldFile") {
        hqReleaseHoldFile(num(p, "handle"));
        return {{"result", true}};
    }
    if (cmd == "releaseHoldFiles") {
        hqReleaseHoldFiles(str(p, "userId"));
        return {{"result", true}};
    }
    if (cmd == "dropHoldFile") {
        hqDropHoldFile(str(p, "fileName"));
        return {{"result", true}};
    }
    if (cmd == "canWriteHoldFile") {
        return {{"result", true}, {"return", hqCanWriteHoldFile(str(p, "userId"), str(p, "fileName"))}};
    }
    if (cmd == "registerCreatedFile") {
        return {{"result", true},
                {"processed", hqRegisterCreatedFile(str(p, "sessionId"), str(p, "file"),
                                                    flag(p, "neededRemoveWhenClose"), num(p, "timeoutSeconds"))}};
    }
    if (cmd == "unregisterCreatedFile") {
        return {{"result", true}, {"processed", hqUnregisterCreatedFile(str(p, "sessionId"), str(p, "file"))}};
    }
    if (cmd == "isCreatedFile") {
        return {{"result", true}, {"return", hqIsCreatedFile(str(p, "sessionId"), str(p, "file"))}};
    }
    if (cmd == "isCreatedFileToRemove") {
        return {{"result", true}, {"return", hqIsCreatedFileToRemove(str(p, "sessionId"), str(p, "file"))}};
    }
    if (cmd == "reserveFileHandle") return {{"result", true}, {"return", hqReserveFileHandle()}};
    if (cmd == "rollbackFileHandle") {
        hqRollbackFileHandle(num(p, "handle"));
        return {{"result", true}};
    }
    if (cmd == "setFileHandle") {
        return {{"result", hqSetFileHandle(str(p, "sessionId"), str(p, "path"), static_cast<int>(num(p, "flag")),
                                           p.value("mode", uint32_t{0}), p.value("processHash", uint32_t{0}),
                                           num(p, "handle"))}};
    }
    if (cmd == "getFileHandle") {
        fileHandleAnswer a = hqGetFileHandle(str(p, "sessionId"), num(p, "handle"));
        return {{"result", !a.path.empty()}, {"path", a.path},           {"flag", a.flag},
                {"mode", a.mode},            {"process_hash", a.processHash}, {"size", a.size},
                {"access_mode", a.accessMode}, {"self_locked", a.selfLocked}, {"whois_locked", a.whoisLocked}};
    }
    if (cmd == "removeFileHandle") return {{"result", hqRemoveFileHandle(str(p, "sessionId"), num(p, "handle"))}};
    if (cmd == "setWritingFile") return {{"result", hqSetWritingFile(str(p, "sessionID"), str(p, "path"))}};
    if (cmd == "resetWritingFile") return {{"result", hqResetWritingFile(str(p, "sessionID"), str(p, "path"))}};
    if (cmd == "isWritingFile") {
        writingAnswer a = hqIsWritingFile(str(p, "sessionID"), str(p, "path"));
        return {{"result", a.writing}, {"processed", !a.err}};
    }
    if (cmd == "setEncryptSwitchingFile") {
        return {{"result", hqSetEncryptSwitchingFile(str(p, "path"), flag(p, "encrypting"))}};
    }
    if (cmd == "releaseEncryptSwitchingFile") {
        hqReleaseEncryptSwitchingFile(str(p, "path"));
        return {{"result", true}};
    }
    if (cmd == "isEncryptSwitchingFile") {
        return {{"result", true}, {"switching", hqIsEncryptSwitchingFile(str(p, "path"))}};
    }
    if (cmd == "isExistsTrashFolder") {
        return {{"result", true}, {"processed", hqIsExistsTrashFolder(str(p, "sessionId"), str(p, "basePath"))}};
    }
    if (cmd == "newTrashUid") return {{"result", true}, {"uid", makeNewTrashUID()}};
    if (cmd == "removeTrashFiles") {
        return {{"result", true},
                {"uid", hqRemoveTrashFiles(str(p, "sessionId"), str(p, "servicePath"), str(p, "basePath"),
                                           str(p, "newPath"), str(p, "trashPath"), flag(p, "isDirectory"))}};
    }
    if (cmd == "vaultRemoveTrashFiles") {
        return {{"result", "true"},
                {"uid", hqVaultRemoveTrashFiles(str(p, "sessionId"), str(p, "servicePath"), str(p, "basePath"),
                                                str(p, "newPath"), str(p, "trashPath"), flag(p, "isDirecyory"))}};
    }
    return {{"result", false}};
}

}  // namespace

std::string hqHeader(uint32_t total) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(total >> 24);
    h[1] = static_cast<char>(total >> 16);
    h[2] = static_cast<char>(total >> 8);
    h[3] = static_cast<char>(total);
    return h;
}

std::string hqFrame(const std::string& body) { return hqHeader(static_cast<uint32_t>(body.size() + 4)) + body; }

std::string HqServer::answer(const std::string& requestBody) {
    auto request = vesk::json::Decode(requestBody);
    if (!request.ok() || !request.value.is_object()) return "{\"result\":false}\n";
    const json params = request.value.value("params", json::object());
    auto encoded = vesk::json::Encode(dispatch(request.value.value("command", std::string()), params));
    return encoded.ok() ? encoded.value : "{\"result\":false}\n";
}

HqServer::HqServer(int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket: " + vesk::io::ErrnoText(errno));
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A test restarts the server on a port it holds meanwhile (vtest::ReservedPort).
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
        const int err = errno;
        ::close(listenFd_);
        throw std::runtime_error("bind: " + vesk::io::ErrnoText(err));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HqServer::~HqServer() { stop(); }

void HqServer::script(std::vector<HqReply> replies) {
    std::lock_guard held(sync_);
    for (auto& r : replies) script_.push_back(std::move(r));
}

std::vector<std::string> HqServer::requests() {
    std::lock_guard held(sync_);
    return requests_;
}

void HqServer::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard held(sync_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard held(sync_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

void HqServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard held(sync_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HqServer::serve(int fd) {
    for (;;) {
        std::string header;
        if (!readExactly(fd, header, 4)) return;
        const uint32_t total = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24 |
                               static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8 |
                               static_cast<uint32_t>(static_cast<unsigned char>(header[3]));
        if (total < 4) return;
        std::string body;
        if (!readExactly(fd, body, total - 4)) return;
        HqReply reply;
        bool scripted = false;
        {
            std::lock_guard held(sync_);
            requests_.push_back(body);
            if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
                scripted = true;
            }
        }
        if (!scripted) reply.pieces.push_back(hqFrame(answer(body)));
        if (reply.silent) continue;
        for (const std::string& piece : reply.pieces) {
            if (!sendAll(fd, piece)) return;
        }
        if (reply.closeAfter) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace vtest
