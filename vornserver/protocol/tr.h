#pragma once
// The transaction interface `tr` that the connection handler drives for every
// request (init, setVars, setReq, process, setRes), and the head `base` that
// every transaction type embeds: the packet being served, the request and
// response variables in wire order, and the session key of the payload cipher.

#include <string>
#include <vector>

#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/var.h"

namespace vorn {

class session;

// How a transaction's payload travels: plain, always enciphered, or enciphered
// while `encrypt_file_image_transfer` is on (read at each call).
enum class trCipher { plain, always, imageTransfer };

// Whether `rule` enciphers right now.
bool cipherOn(trCipher rule);

class tr {
public:
    virtual ~tr() = default;
    // Copies the session key; nothing more.
    virtual void init(session& s) = 0;
    // Declares the request and response variables in wire order.
    virtual void setVars() = 0;
    // Deciphers when the type is enciphered and decodes the request variables.
    virtual void setReq() = 0;
    // The work. True: the reply is sent and the connection goes on; false: no
    // reply, the connection closes.
    virtual bool process(session& s) = 0;
    // Encodes (and enciphers) the response into the request's packet.
    virtual vorn::packet& setRes() = 0;
    // After `process` raised a failure (a database that went away): fills
    // the response as a failure answer and returns true, so that the client
    // is told and the connection goes on; false for a type without a
    // failure answer, whose connection then ends.
    virtual bool answerRaised(session& /*s*/) { return false; }
};

// The failure answer's text for a request that met a raised failure.
inline constexpr const char* raisedFailureText =
    "The request could not be completed because the server met an error (the database may be unreachable); try "
    "it again later";

class base : public tr {
public:
    vorn::packet packet;          // the frame being served; the reply is built in it
    std::vector<varBase*> req;    // request variables in wire order
    std::vector<varBase*> res;    // response variables in wire order
    std::string secretKey;        // the session key, copied by init
    trCipher cipher = trCipher::plain;  // the type's rule, from the code table

    void init(session& s) override;
    // No variables; types declare theirs.
    void setVars() override;
    void setReq() override { setupReq(cipherOn(cipher)); }
    vorn::packet& setRes() override;

    // Deciphers the payload when `secure` (a key the cipher cannot take is
    // raised through checkErr), then decodes every request variable from the
    // start of the payload.
    void setupReq(bool secure);
    // Drops the request payload, encodes every response variable and, when
    // `secure`, enciphers the result; the packet keeps the request's code. A
    // value that cannot be encoded or a key the cipher cannot take is raised
    // through checkErr.
    void setupRes(bool secure);
};

}  // namespace vorn
