#pragma once
// Drives one transaction object the way the connection handler does, for unit
// tests of transaction types: a request of typed values is encoded with the
// server's own variable classes (enciphered under the session key when the
// code's row in the code table says so), then init, setVars, setReq and
// process run. The response variables are read from the object afterwards;
// `replyFrame` gives the encoded reply when the bytes matter.
//
//   vorn::session s;  s.userID = "kim";  s.logined = true;
//   vorn::trAccess t;
//   ASSERT_TRUE(vtest::runTr(t, s, "ACCS", {vtest::text("/a.txt"), vtest::i16(4)}));
//   EXPECT_EQ(t.resultValue.v, 0);
//
// The wire client (a separate encoder) is for end-to-end tests against the
// real server.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/tr.h"

namespace vtest {

// One request value in wire order.
struct reqValue {
    std::function<void(vorn::packet&)> lodge;
};

reqValue text(std::string v);
reqValue flag(bool v);
reqValue i16(int16_t v);
reqValue i32(int32_t v);
reqValue i64(int64_t v);
reqValue bytes(std::string v);

// Encodes the request of `code` and drives `t` through init, setVars, setReq
// and process; returns process's answer (false: no reply, the connection
// closes). The cipher rule is taken from the code's row of the code table.
bool runTr(vorn::base& t, vorn::session& s, const std::string& code, std::initializer_list<reqValue> values);

// The reply frame after a successful process (setRes, then the frame bytes).
std::string replyFrame(vorn::base& t);

}  // namespace vtest
