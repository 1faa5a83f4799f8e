#pragma once
// KAGG: the appliance's setup and state for a client that may not have logged
// in yet: its name, the disk and administrator flags, the encryption policy,
// whether a backup device is there, whether the update program finds an
// update, the push server's coordinates and the build.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceGetGlobalSetup : public base {
public:
    // Response, in wire order.
    varBool result;
    varText resultText;
    varText serverName;
    varBool preparingStorage;
    varBool setAdministrator;
    varBool fileEncryption;
    varBool backupEnabled;
    varBool restoreEnabled;
    varBool updateEnabled;
    varBool pushEnabled;
    varText pushServerAddress;
    varInt pushServerPort;
    varText pushDomain;
    varBool storageNotReady;
    varText buildstamp;
    varText githash;

    trKelmApplianceGetGlobalSetup() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

// Runs the update program's check and reads its answer file: whether it
// counts at least one updatable file. Failures are logged and count as none;
// an answer file a failed check left behind is still read. One check runs at
// a time: a caller that arrives while one runs gets that one's answer.
bool kelmApplianceUpdatable();

// The push server's address as a client of this connection reaches it: a
// configured address, or for none or "localhost" our own address of the
// connection (`localAddress`, "address:port") without its port.
std::string kelmAppliancePushAddress(const std::string& configured, const std::string& localAddress);

}  // namespace vorn
