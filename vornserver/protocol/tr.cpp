/*
 * Carries one request through its packet: the payload is deciphered and read into the request
 * variables, then the same packet is emptied, filled from the response variables and enciphered.
 */
#include "vornserver/protocol/tr.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"

namespace vorn {

bool cipherOn(trCipher rule) {
    switch (rule) {
        case trCipher::plain:
            return false;
        case trCipher::always:
            return true;
        case trCipher::imageTransfer:
            return common.VornServerInfo.ServerInfo.EncryptFileImageTransfer;
    }
    // The switch names every enumerator; a new one without a case ends here and travels plain.
    return false;
}

void base::init(session& s) { secretKey = s.securityKey; }

void base::setVars() {
    req.clear();
    res.clear();
}

vorn::packet& base::setRes() {
    setupRes(cipherOn(cipher));
    return packet;
}

void base::setupReq(bool secure) {
    if (secure) checkErr(packet.decryptData(secretKey));
    packet.cp = 0;
    for (varBase* v : req) v->withdraw(packet);
}

void base::setupRes(bool secure) {
    packet.reset();
    for (varBase* v : res) checkErr(v->lodge(packet));
    if (secure) checkErr(packet.encryptData(secretKey));
}

}  // namespace vorn
