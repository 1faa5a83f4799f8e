/*
 * Builds a request from typed values and runs it through a transaction object in process. The
 * values are encoded into a packet, framed and decoded again, so the transaction reads what came
 * out of the frame rather than the packet built here.
 */
#include "testing/serverTr.h"

#include <gtest/gtest.h>

#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/var.h"

namespace vtest {
namespace {

template <class V, class T>
reqValue lodged(T value) {
    // Encoding waits until runTr calls this, so the value is captured by copy; the braces fill
    // reqValue's one member.
    return {[value](vorn::packet& p) {
        V var;
        var.v = value;
        EXPECT_FALSE(var.lodge(p)) << "a request value the variable cannot encode";
    }};
}

}  // namespace

reqValue text(std::string v) { return lodged<vorn::varText>(std::move(v)); }
reqValue flag(bool v) { return lodged<vorn::varBool>(std::string(v ? "1" : "0")); }
reqValue i16(int16_t v) { return lodged<vorn::varInt>(v); }
reqValue i32(int32_t v) { return lodged<vorn::varInt32>(v); }
reqValue i64(int64_t v) { return lodged<vorn::varInt64>(v); }
reqValue bytes(std::string v) { return lodged<vorn::varBytes>(std::move(v)); }

bool runTr(vorn::base& t, vorn::session& s, const std::string& code, std::initializer_list<reqValue> values) {
    vorn::packet request;
    request.code = code;
    for (const reqValue& v : values) v.lodge(request);
    // A code with no row leaves the cipher setting t already had, which then decides about
    // enciphering.
    if (const vorn::trCode* row = vorn::findTrCode(code)) t.cipher = row->cipher;
    if (vorn::cipherOn(t.cipher)) {
        EXPECT_FALSE(request.encryptData(s.securityKey)) << "the session key cannot encipher the request";
    }
    std::string frame;
    vorn::writeFrame(request, frame);
    auto p = vorn::packetFromFrame(frame);
    EXPECT_TRUE(p) << "the request frame does not decode";
    if (!p) return false;
    t.packet = std::move(*p);
    t.init(s);
    t.setVars();
    t.setReq();
    return t.process(s);
}

std::string replyFrame(vorn::base& t) {
    std::string out;
    vorn::writeFrame(t.setRes(), out);
    return out;
}

}  // namespace vtest
