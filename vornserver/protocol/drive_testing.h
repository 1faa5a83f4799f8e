#pragma once
// Tests of transaction types in process: one request, written with the wire
// client's own encoder (testing/wireClient.h), goes through the dispatcher and
// the five steps on a session as the connection handler drives them; the
// reply's payload comes back for the wire client's reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/wireClient.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/trcreate.h"

namespace vtest {

struct DrivenReply {
    bool answered = false;  // process returned true
    std::string code;
    uint32_t length = 0;
    std::string payload;  // deciphered under the session key when the request was enciphered
    WireReader reader() const { return WireReader(payload); }
};

// A request the dispatcher refuses fails the calling test.
inline DrivenReply driveRequest(vorn::session& s, std::string_view code, const WireWriter& w = {},
                                wireCipher c = plain) {
    DrivenReply out;
    const std::string payload = c == enciphered ? wireEncipher(s.securityKey, w.data()) : w.data();
    auto created = vorn::trcreate(wireFrame(code, payload));
    EXPECT_FALSE(created.err) << created.err.text();
    if (created.err) return out;
    vorn::base& t = *created.value;
    t.init(s);
    t.setVars();
    t.setReq();
    out.answered = t.process(s);
    if (!out.answered) return out;
    vorn::packet& reply = t.setRes();
    std::string frame;
    vorn::writeFrame(reply, frame);
    out.length = static_cast<uint32_t>(static_cast<unsigned char>(frame[0])) << 24 |
                 static_cast<uint32_t>(static_cast<unsigned char>(frame[1])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(frame[2])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(frame[3]));
    out.code = frame.substr(4, 4);
    out.payload = frame.substr(8);
    if (c == enciphered) out.payload = wireDecipher(s.securityKey, out.payload);
    return out;
}

}  // namespace vtest
