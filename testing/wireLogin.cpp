/*
 * Logs a test client in with an L100 request, enciphered both ways. wireLogin() makes sure there
 * is a session key, writes the request, and reports what came back, including no answer at all.
 * wireLoginAs() builds on it for tests that just need to be logged in, and throws unless the login
 * succeeds.
 */
#include "testing/wireLogin.h"

#include <stdexcept>

#include "vesk/crypto/digest.h"

namespace vtest {

std::string clientDigest(const std::string& password) { return vesk::MD5String(password); }

WireLoginReply wireLogin(WireClient& c, const WireLoginRequest& r) {
    // A key set beforehand is kept, so a test can log in under its own.
    if (c.sessionKey().empty()) c.exchangeKey();
    // The password takes one of three forms: its digest or, for an appliance, the password itself
    // in the second value, or with `plain` an empty second value and the password in the seventh.
    // `plain` wins when both flags are set.
    const bool digest = !r.plain && !r.appliance;
    WireWriter w;
    w.text(r.id)
        .text(r.plain ? "" : (digest ? clientDigest(r.password) : r.password))
        .text(r.corporationID)
        .text(r.folderID)
        .text(r.clientVersion)
        .text(r.pcID)
        .text(r.plain ? r.password : "")
        .text("")
        .text(r.machineName);
    // send() and read() instead of call(), which would throw on a close or a timeout; here either
    // one returns with `answered` not set.
    c.send("L100", w, enciphered);
    WireReadResult got = c.read(wireReplyLimit, enciphered);
    WireLoginReply out;
    if (got.how != wireRead::reply) return out;
    out.answered = true;
    WireReader in = got.reply.reader();
    out.result = in.boolText();
    out.resultText = in.text();
    out.uuid = in.text();
    out.encryptFileImageTransfer = in.boolText();
    out.organizationFolderCreation = in.boolText();
    out.organizationFolderCreationDepth = in.int16();
    out.isAdministrator = in.boolText();
    out.runningMode = in.int16();
    return out;
}

void wireLoginAs(WireClient& c, const std::string& id, const std::string& password, const std::string& folderID) {
    WireLoginRequest r;
    r.id = id;
    r.password = password;
    r.folderID = folderID;
    const WireLoginReply reply = wireLogin(c, r);
    if (!reply.answered) throw std::runtime_error("L100 of '" + id + "' was not answered");
    if (reply.result != "1") throw std::runtime_error("L100 of '" + id + "' refused: " + reply.resultText);
}

}  // namespace vtest
