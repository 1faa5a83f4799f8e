#pragma once
// L101: the collector's login. The collector proves it knows the PC identifier
// and the UUID the client's login issued for that PC by sending the UUID
// enciphered under the identifier; the connection then acts for the user.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trCollectorLogin : public base {
public:
    varText id;
    varText pwd;  // hex text of the UUID enciphered with AES-ECB under pc_id
    varText mac;
    varText machineName;
    varBool result;
    varText resultText;
    varBool activate;
    varBool encryptFileImageTransfer;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
