#pragma once
// A client of the server's framed protocol for end-to-end tests over real
// loopback sockets. It encodes and enciphers with its own small writer and
// reader, never with the server's packet and variable classes, so that a fault
// shared by both sides cannot hide.
//
// Using it:
//
//   vtest::WireClient c(port);              // connects to 127.0.0.1:port (std::runtime_error if it cannot)
//   c.exchangeKey();                        // GSK1 with the shared 2048-bit test key; the session key is
//                                           // kept in c.sessionKey() (std::runtime_error on a refusal)
//   vtest::WireWriter w;                    // the request's variables in wire order:
//   w.text("abc").boolean(true).int16(-1).int32(7).int64(1ll << 33).bytes(std::string("\0x", 2));
//   vtest::WireReply r = c.call("L100", w, vtest::enciphered);   // send, then read one reply
//   r.code; r.length;                       // the reply frame's code and length field
//   vtest::WireReader in = r.reader();      // the payload (deciphered when the call was enciphered)
//   bool ok = in.boolean(); std::string text = in.text(); int32_t n = in.int32(); uint32_t rows = in.count();
//
//   c.call("C901") / c.call("CHCK", w)      // plain requests; call() throws std::runtime_error (which fails
//                                           // the running test) when no whole reply comes
//   c.send(code, w, cipher); c.read(limit, cipher)   // the two halves; read() tells how it ended:
//                                           // wireRead::reply, ::closed (the server closed or reset the
//                                           // connection) or ::timeout (nothing whole within the limit)
//   c.sendRaw(bytes); c.readRaw(limit)      // bytes without a frame head, e.g. the discovery probe; readRaw
//                                           // collects until the server closes or the limit passes
//   c.closedByServer(limit)                 // true when the server closes the connection within the limit
//                                           // without sending anything
//   c.setSessionKey(key)                    // encipher under a key of the test's choice (no GSK1)
//   vtest::gsk1Request(publicPem)           // the GSK1 request writer, for keys of the test's choice
//   vtest::testRsaKeys()                    // the shared key pair {publicPem, privatePem}, made once
//   vtest::wireFrame(code, payload)         // the bytes of one frame, for raw sends
//
// Limits are real time and only bound a test that goes wrong; a reply that
// comes arrives long before them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/base/fd.h"

namespace vtest {

// Whether a request and its reply travel enciphered under the session key.
enum wireCipher { plain, enciphered };

inline constexpr std::chrono::milliseconds wireReplyLimit{20000};

class WireWriter {
public:
    WireWriter& text(std::string_view v);    // 16-bit length, bytes
    WireWriter& boolean(bool v);             // the text "1" or "0"
    WireWriter& int16(int16_t v);
    WireWriter& int32(int32_t v);
    WireWriter& int64(int64_t v);            // low 32-bit half, then the high one
    WireWriter& bytes(std::string_view v);   // 32-bit length, bytes
    WireWriter& raw(std::string_view v);     // bytes as they are
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// Reads a payload in wire order. A value whose bytes are not all there
// throws std::runtime_error.
class WireReader {
public:
    explicit WireReader(std::string payload) : data_(std::move(payload)) {}
    std::string text();
    bool boolean();          // true only for the text "1"
    std::string boolText();  // the boolean's text as sent
    int16_t int16();
    int32_t int32();
    int64_t int64();
    std::string bytes();
    uint32_t count();        // an array's row count
    size_t remaining() const { return data_.size() - pos_; }
    // The unread bytes are all zero (the cipher's padding) or none are left.
    bool atEnd() const;

private:
    bool have(size_t n);
    uint32_t u32();
    std::string data_;
    size_t pos_ = 0;
};

struct WireReply {
    std::string code;       // the reply's four code bytes
    uint32_t length = 0;    // its length field
    std::string payload;    // after the head; deciphered when read so
    WireReader reader() const& { return WireReader(payload); }
    WireReader reader() && { return WireReader(std::move(payload)); }
};

enum class wireRead { reply, closed, timeout };

struct WireReadResult {
    wireRead how = wireRead::timeout;
    WireReply reply;
};

struct RsaKeys {
    std::string publicPem;   // SubjectPublicKeyInfo
    std::string privatePem;  // PKCS#1
};

// One 2048-bit key pair for the whole test binary.
const RsaKeys& testRsaKeys();
// A fresh key pair of `bits`.
RsaKeys makeRsaKeys(int bits);

// The request payload of GSK1.
WireWriter gsk1Request(std::string_view publicPem);

// Length field (payload + 8), code, payload.
std::string wireFrame(std::string_view code, std::string_view payload);

// AES-ECB of the payload zero-padded to 16 bytes, under a 16, 24 or 32-byte key.
std::string wireEncipher(std::string_view key, std::string_view payload);
std::string wireDecipher(std::string_view key, std::string_view payload);

class WireClient {
public:
    explicit WireClient(int port);
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    // GSK1 with testRsaKeys(); keeps and returns the session key.
    std::string exchangeKey();
    void setSessionKey(std::string key) { key_ = std::move(key); }
    const std::string& sessionKey() const { return key_; }

    WireReply call(std::string_view code, const WireWriter& w = {}, wireCipher c = plain,
                   std::chrono::milliseconds limit = wireReplyLimit);
    void send(std::string_view code, const WireWriter& w = {}, wireCipher c = plain);
    WireReadResult read(std::chrono::milliseconds limit = wireReplyLimit, wireCipher c = plain);

    // False when the connection took no more bytes (closed by the server).
    bool sendRaw(std::string_view bytes);
    std::string readRaw(std::chrono::milliseconds limit = wireReplyLimit);
    bool closedByServer(std::chrono::milliseconds limit = wireReplyLimit);

    // Closes this end now.
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    // Appends what one read delivers within the time left; 0: closed, -1: time up.
    int readSome(std::string& into, std::chrono::steady_clock::time_point until);

    vesk::UniqueFd fd_;
    std::string key_;
    std::string pending_;  // bytes received beyond the last frame
};

}  // namespace vtest
