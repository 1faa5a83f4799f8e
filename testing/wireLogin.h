#pragma once
// The login step of the wire client (testing/wireClient.h) for end-to-end
// tests: exchanges the session key when the client has none, then sends L100
// enciphered and reads its answer. Users come from testing/adminTables.h.
//
//   vtest::AdminTables admin(db);  admin.addUser(vtest::serverUser("kim", "pw"));
//   vtest::WireClient c(server.port());
//   vtest::wireLoginAs(c, "kim", "pw");           // throws unless logged in
//   vtest::WireLoginReply r = vtest::wireLogin(c, {.id = "kim", .password = "bad"});
//   r.answered; r.result; r.resultText; r.uuid; r.runningMode;

#include <cstdint>
#include <string>

#include "testing/wireClient.h"

namespace vtest {

struct WireLoginRequest {
    std::string id;
    std::string password;          // plain; sent as its MD5 digest unless `plain` or `appliance`
    std::string corporationID = "C1";
    std::string folderID;
    std::string clientVersion = "1.3";
    std::string pcID;
    std::string machineName = "wire-client";
    bool plain = false;      // send the password itself as plainPwd
    bool appliance = false;  // the small appliance takes the password itself as pwd
};

struct WireLoginReply {
    bool answered = false;  // false: the server closed the connection without a reply
    std::string result;     // "1" or "0"
    std::string resultText;
    std::string uuid;
    std::string encryptFileImageTransfer;
    std::string organizationFolderCreation;
    int16_t organizationFolderCreationDepth = 0;
    std::string isAdministrator;
    int16_t runningMode = 0;
};

// The `pwd` an ordinary client sends for `password`: its MD5 digest.
std::string clientDigest(const std::string& password);

WireLoginReply wireLogin(WireClient& c, const WireLoginRequest& r);

// Logs in with the password's digest; throws std::runtime_error with the
// server's text unless the login succeeded.
void wireLoginAs(WireClient& c, const std::string& id, const std::string& password,
                 const std::string& folderID = "");

}  // namespace vtest
