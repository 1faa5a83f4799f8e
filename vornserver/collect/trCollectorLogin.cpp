#include "vornserver/collect/trCollectorLogin.h"

#include "vesk/crypto/digest.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/auditLog.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/crypto/aes.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// Whether `token` deciphers under `pcID` to `uuid` exactly (the padding zeros
// cut). A pc_id that AES cannot take as a key matches nothing.
bool tokenMatches(const std::string& userID, const std::string& token, const std::string& pcID,
                  const std::string& uuid) {
    if (token.empty()) return false;
    auto plain = decryptEx(pcID, token);
    if (plain.err) {
        warnlog.Printf("User[%s] A collector token row holds a PC identifier of %d bytes, no AES key length",
                       vesk::strutils::LogCut(userID), int(pcID.size()));
        return false;
    }
    std::string text = plain.value;
    const size_t end = text.find_last_not_of('\0');
    text.resize(end == std::string::npos ? text.size() : end + 1);
    return text == uuid;
}

bool lastFailedToken(const std::string& userID, const std::string& token) {
    const std::string user = vesk::SHA256String(userID);
    const std::string digest = vesk::SHA256String(token);
    std::lock_guard lock(common.loginFailsSync);
    auto it = common.loginFails.find(user);
    return it != common.loginFails.end() && it->second == digest;
}

// Remembers the failed token of a user that has collector tokens. When the
// memory is full, a user already in it is forgotten (an arbitrary one: the
// digests order them by chance) to make room.
void rememberFailedToken(const std::string& userID, const std::string& token) {
    std::string user = vesk::SHA256String(userID);
    std::string digest = vesk::SHA256String(token);
    std::lock_guard lock(common.loginFailsSync);
    auto it = common.loginFails.find(user);
    if (it != common.loginFails.end()) {
        it->second = std::move(digest);
        return;
    }
    if (common.loginFails.size() >= loginFailsLimit) common.loginFails.erase(common.loginFails.begin());
    common.loginFails.emplace(std::move(user), std::move(digest));
}

}  // namespace

void trCollectorLogin::setVars() {
    req = {&id, &pwd, &mac, &machineName};
    res = {&result, &resultText, &activate, &encryptFileImageTransfer};
}

bool trCollectorLogin::process(session& s) {
    if (id.v.empty() || pwd.v.empty()) {
        if (!id.v.empty()) {
            warnlog.Printf("User[%s] TR CollectionLogin has invalid packet requested", vesk::strutils::LogCut(id.v));
        }
        return false;
    }
    // The same wrong token again costs nothing: no log line, no database.
    if (lastFailedToken(id.v, pwd.v)) return false;

    int64_t useCollector = 0;
    if (common.db.QueryRow("select use_collector from collector_user where user_id = ?", id.v).Scan(useCollector))
        useCollector = 0;
    activate.set(useCollector == 1);

    auto [rows, err] = common.db.Query("select pc_id, uuid from collector_token_master where user_id = ?", id.v);
    checkErr(err);
    const std::string token = vesk::LeadingHexBytes(pwd.v);
    bool matched = false;
    bool tokensIssued = false;
    while (!matched && rows.Next()) {
        tokensIssued = true;
        matched = tokenMatches(id.v, token, rows.String("pc_id"), rows.String("uuid"));
    }
    if (!matched) {
        warnlog.Printf("User[%s] Requested Collector Login with wrong parameters", vesk::strutils::LogCut(id.v));
        // A user without tokens can never log in here; remembering every such
        // ID would let callers fill the memory.
        if (tokensIssued) rememberFailedToken(id.v, pwd.v);
        auditLog(id.v, "loginCollector", id.v, false);
        return false;
    }

    result.set(true);
    resultText.v = "success";
    encryptFileImageTransfer.set(common.VornServerInfo.ServerInfo.EncryptFileImageTransfer);
    {
        std::lock_guard lock(sessionsSync);
        s.userID = id.v;
        s.macAddress = mac.v;
        s.machineName = machineName.v;
        s.isCollector = true;
    }
    s.logined = true;
    if (common.VornServerInfo.ServersideEncryption.UseServersideEncryption) buildEncryptFile();
    return true;
}

}  // namespace vorn
