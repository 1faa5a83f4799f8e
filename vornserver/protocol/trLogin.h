#pragma once
// L100, the login of a client driver: checks the credentials the way the
// operating mode asks, fills the session's identity, rebuilds the shared file
// container while server-side encryption is on, issues collector credentials
// for a named PC and answers the client's runtime settings.
//
// The identity is built afresh by every run and written into the session only
// when the login succeeds, so a refused login leaves the session as it was and
// a second login never mixes two users.

#include "vornserver/protocol/tr.h"

namespace vorn {

// Values of the answer's runningMode.
inline constexpr int16_t runningModeServer = 1;
inline constexpr int16_t runningModeAppliance = 2;
inline constexpr int16_t runningModeApplianceImaging = 3;
inline constexpr int16_t runningModeEdition = 4;

class trLogin : public base {
public:
    // Request, in wire order.
    varText id;
    varText pwd;  // ordinary server: MD5 hex of the password (any case); small appliance: the password
    varText corporationID;
    varText folderID;
    varText clientVersion;
    varText pcID;      // when given, collector credentials are issued
    varText plainPwd;  // the password itself, from server-platform clients
    varText loginToken;
    varText machineName;

    // Response, in wire order.
    varBool result;
    varText resultText;
    varText uuid;  // the collector token issued for pcID, else empty
    varBool encryptFileImageTransfer;
    varBool organizationFolderCreation;
    varInt organizationFolderCreationDepth;
    varBool isAdministrator;  // small appliance only; empty otherwise
    varInt runningMode;

    trLogin() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
    bool answerRaised(session& s) override;
};

}  // namespace vorn
