/*
 * Speaks the client side of a framed protocol over a loopback TCP socket. WireWriter appends
 * values to a byte string, send() puts an 8-byte head before it and can encipher the payload, and
 * read() cuts whole frames out of the received bytes for a WireReader to take apart. Bytes
 * received beyond a frame wait in pending_, which read(), readRaw() and closedByServer() share.
 * Enciphered traffic needs key_ set first, by exchangeKey() or setSessionKey(). Integers travel
 * high byte first, but a 64-bit value sends its low half before its high half.
 */
#include "testing/wireClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "vesk/base/io.h"
#include "vesk/crypto/rsa.h"

namespace vtest {

namespace {

using steady = std::chrono::steady_clock;

// High byte first whatever the machine's own order: 0x01020304 goes out as 1, 2, 3, 4.
void put32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
}

// The length field and the code of a frame whose payload has `size` bytes.
std::string frameHead(std::string_view code, size_t size) {
    // read() takes the code from bytes 4 to 7 and the payload from byte 8, so another code length
    // would shift everything behind it.
    if (code.size() != 4) throw std::runtime_error("a code has four bytes");
    std::string out;
    // The length counts the head too: a 2-byte payload gives 10.
    put32(out, static_cast<uint32_t>(size + 8));
    out.append(code);
    return out;
}

// Needs at least four bytes in `b`, which the callers check first. Plain char may be signed, and
// 0xff would then spread ones over the higher bits, hence the unsigned view.
uint32_t get32(std::string_view b) {
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

// One deleter for three OpenSSL types: unique_ptr picks the overload by the pointer it holds.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

std::string pem(EVP_PKEY* key, int selection, const char* structure) {
    std::unique_ptr<OSSL_ENCODER_CTX, PkeyFree> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr));
    // A null `data` makes the encoder allocate the buffer. It then belongs to this function, which
    // copies it and releases it with OPENSSL_free.
    unsigned char* data = nullptr;
    size_t len = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) throw std::runtime_error("cannot encode a key");
    std::string out(reinterpret_cast<const char*>(data), len);
    OPENSSL_free(data);
    return out;
}

const EVP_CIPHER* aesFor(size_t keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_ecb();
        case 24: return EVP_aes_192_ecb();
        case 32: return EVP_aes_256_ecb();
        default: throw std::runtime_error("the session key is not 16, 24 or 32 bytes");
    }
}

std::string ecb(std::string_view key, std::string_view in, bool encrypting) {
    std::string data(in);
    // Rounds up to whole blocks: 17 bytes become 32, 16 stay 16 and 0 stay 0.
    data.resize((data.size() + 15) / 16 * 16, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, PkeyFree> ctx(EVP_CIPHER_CTX_new());
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), aesFor(key.size()), nullptr, k, nullptr, encrypting ? 1 : 0) != 1) {
        throw std::runtime_error("cannot set the cipher up");
    }
    // The data is whole blocks already. With OpenSSL's padding on, deciphering would hold the last
    // block back for a final call; with it off, the one update below delivers everything.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(data.size(), '\0');
    int n = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (!data.empty() &&
        EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1) {
        throw std::runtime_error("the cipher failed");
    }
    return out;
}

}  // namespace

WireWriter& WireWriter::text(std::string_view v) {
    if (v.size() > 65535) throw std::runtime_error("a text longer than its 16-bit length field");
    // High byte first: a text of 300 bytes starts with 1 and 44.
    data_.push_back(static_cast<char>(v.size() >> 8));
    data_.push_back(static_cast<char>(v.size()));
    data_.append(v);
    return *this;
}

WireWriter& WireWriter::boolean(bool v) { return text(v ? "1" : "0"); }

WireWriter& WireWriter::int16(int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    data_.push_back(static_cast<char>(u >> 8));
    data_.push_back(static_cast<char>(u));
    return *this;
}

WireWriter& WireWriter::int32(int32_t v) {
    put32(data_, static_cast<uint32_t>(v));
    return *this;
}

WireWriter& WireWriter::int64(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    // Low half first, each half high byte first: 1 << 33 becomes four zero bytes, then 0, 0, 0, 2.
    put32(data_, static_cast<uint32_t>(u));
    put32(data_, static_cast<uint32_t>(u >> 32));
    return *this;
}

WireWriter& WireWriter::bytes(std::string_view v) {
    put32(data_, static_cast<uint32_t>(v.size()));
    data_.append(v);
    return *this;
}

// Adds no length field, so the reading side must know the size by other means.
WireWriter& WireWriter::raw(std::string_view v) {
    data_.append(v);
    return *this;
}

// Returns true or throws. It has to run before each access, because the reads through raw pointers
// check nothing themselves.
bool WireReader::have(size_t n) {
    if (remaining() < n) throw std::runtime_error("the reply ends before the value");
    return true;
}

uint32_t WireReader::u32() {
    have(4);
    const uint32_t v = get32(std::string_view(data_).substr(pos_, 4));
    pos_ += 4;
    return v;
}

std::string WireReader::text() {
    have(2);
    const auto* u = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    const size_t n = size_t{u[0]} << 8 | u[1];
    pos_ += 2;
    // pos_ is already past the length field here, so a text cut short throws with the reader
    // standing at its first byte.
    have(n);
    std::string v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

std::string WireReader::boolText() { return text(); }

bool WireReader::boolean() { return text() == "1"; }

int16_t WireReader::int16() {
    have(2);
    const auto* u = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += 2;
    // The last cast brings the sign back: 0xff, 0xfe is 65534 unsigned and -2 as int16_t.
    return static_cast<int16_t>(uint16_t(u[0] << 8 | u[1]));
}

int32_t WireReader::int32() { return static_cast<int32_t>(u32()); }

int64_t WireReader::int64() {
    // Two statements, because the operands of one `|` expression may be evaluated in either order
    // and each u32() moves pos_.
    const uint64_t low = u32();
    const uint64_t high = u32();
    return static_cast<int64_t>(high << 32 | low);
}

std::string WireReader::bytes() {
    const uint32_t n = u32();
    have(n);
    std::string v = data_.substr(pos_, n);
    pos_ += n;
    return v;
}

uint32_t WireReader::count() { return u32(); }

// Unread values that consist of zero bytes, such as an empty text, look like padding here and also
// count as the end.
bool WireReader::atEnd() const { return data_.find_first_not_of('\0', pos_) == std::string::npos; }

RsaKeys makeRsaKeys(int bits) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!key) throw std::runtime_error("cannot make an RSA key");
    return {pem(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"),
            pem(key.get(), EVP_PKEY_KEYPAIR, "type-specific")};
}

const RsaKeys& testRsaKeys() {
    // Made on the first call and kept, since generating an RSA key is slow.
    static const RsaKeys keys = makeRsaKeys(2048);
    return keys;
}

WireWriter gsk1Request(std::string_view publicPem) {
    WireWriter w;
    w.text(publicPem);
    return w;
}

std::string wireFrame(std::string_view code, std::string_view payload) {
    std::string out = frameHead(code, payload.size());
    out.append(payload);
    return out;
}

std::string wireEncipher(std::string_view key, std::string_view payload) { return ecb(key, payload, true); }

std::string wireDecipher(std::string_view key, std::string_view payload) { return ecb(key, payload, false); }

WireClient::WireClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(port));
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 vesk::io::ErrnoText(errno));
    }
    // Without TCP_NODELAY a small write may wait until earlier data is acknowledged.
    int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sends the test public key and gets the session key back in hexadecimal, sealed under that key.
// key_ changes only after the answer has been decoded and opened.
std::string WireClient::exchangeKey() {
    WireReply r = call("GSK1", gsk1Request(testRsaKeys().publicPem));
    WireReader in = r.reader();
    const bool ok = in.boolean();
    const std::string text = in.text();
    // All three values are read before `ok` is tested, so a refusal must carry this text as well
    // or the reader throws first.
    const std::string hex = in.text();
    if (!ok) throw std::runtime_error("GSK1 refused: " + text);
    std::string sealed;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = vesk::io::HexValue(hex[i]), lo = vesk::io::HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("GSK1 answered a key that is not hexadecimal");
        // Two digits make one byte: "4f" gives 4 << 4 | 15, which is 79.
        sealed.push_back(static_cast<char>(hi << 4 | lo));
    }
    auto opened = vesk::RSADecrypt(sealed, testRsaKeys().privatePem);
    if (!opened.ok()) throw std::runtime_error("GSK1 answered a key that does not open: " + opened.err.text());
    key_ = opened.value;
    return key_;
}

void WireClient::send(std::string_view code, const WireWriter& w, wireCipher c) {
    // Large plain payloads go out without being copied into a frame first.
    std::string sealed;
    std::string_view payload = w.data();
    // `payload` is only a view, so `sealed` is declared outside this branch to outlive it. The
    // head counts the padded size: 5 bytes enciphered become 16, with a length field of 24.
    if (c == enciphered) payload = sealed = wireEncipher(key_, w.data());
    // Head and payload in one call, as a client sends a request: apart, the
    // server would wake for the head alone and again for the rest.
    const std::string head = frameHead(code, payload.size());
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(payload.data()), payload.size()}};
    iovec* at = parts;
    size_t left = 2;
    vesk::io::SkipSent(at, left, 0);
    // One sendmsg may take just part of the data; `at` and `left` describe what is still to go.
    while (left > 0) {
        msghdr m{};
        m.msg_iov = at;
        m.msg_iovlen = left;
        const ssize_t n = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the server took no request");
        vesk::io::SkipSent(at, left, static_cast<size_t>(n));
    }
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test binary. Part of `bytes` may have gone out before a false return.
bool WireClient::sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int WireClient::readSome(std::string& into, steady::time_point until) {
    for (;;) {
        // Computed anew on each turn, so interrupted calls cannot stretch the deadline. Less than
        // a whole millisecond rounds to 0 and counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
        if (left <= 0) return -1;
        pollfd p{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        char buf[65536];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // closed or reset
        into.append(buf, static_cast<size_t>(n));
        return 1;
    }
}

// Tries pending_ before the socket, so a frame that is already there is returned even when no time
// is left. On a timeout a partial frame stays in pending_ and a later read() can complete it.
WireReadResult WireClient::read(std::chrono::milliseconds limit, wireCipher c) {
    const auto until = steady::now() + limit;
    WireReadResult out;
    for (;;) {
        if (pending_.size() >= 8) {
            const uint32_t length = get32(pending_);
            // A smaller value would make `length - 8` wrap around below.
            if (length < 8) throw std::runtime_error("a reply whose length field is below 8");
            if (pending_.size() >= length) {
                out.how = wireRead::reply;
                out.reply.length = length;
                out.reply.code = pending_.substr(4, 4);
                out.reply.payload = pending_.substr(8, length - 8);
                pending_.erase(0, length);
                // Only the payload is enciphered, never the head. The result keeps its zero
                // padding, and reply.length still describes the frame as received.
                if (c == enciphered) out.reply.payload = wireDecipher(key_, out.reply.payload);
                return out;
            }
        }
        const int got = readSome(pending_, until);
        if (got == 0) {
            out.how = wireRead::closed;
            return out;
        }
        if (got < 0) {
            out.how = wireRead::timeout;
            return out;
        }
    }
}

// The same cipher setting applies to the request and its reply.
WireReply WireClient::call(std::string_view code, const WireWriter& w, wireCipher c, std::chrono::milliseconds limit) {
    send(code, w, c);
    WireReadResult r = read(limit, c);
    if (r.how == wireRead::closed) throw std::runtime_error("the server closed the connection instead of answering " +
                                                            std::string(code));
    if (r.how == wireRead::timeout) throw std::runtime_error("no reply to " + std::string(code) + " in time");
    // A member of a local is not moved implicitly, so without std::move the payload would be
    // copied.
    return std::move(r.reply);
}

std::string WireClient::readRaw(std::chrono::milliseconds limit) {
    const auto until = steady::now() + limit;
    // Starts with what earlier reads left over. The clear() matters because a moved-from string
    // has an unspecified value.
    std::string out = std::move(pending_);
    pending_.clear();
    while (readSome(out, until) > 0) {
    }
    return out;
}

bool WireClient::closedByServer(std::chrono::milliseconds limit) {
    const auto until = steady::now() + limit;
    std::string got;
    const int r = readSome(got, until);
    // Bytes that arrive instead of a close are kept for the next read(). They make the result
    // false, as do bytes that were waiting before.
    if (r > 0) pending_ += got;
    return r == 0 && pending_.empty();
}

}  // namespace vtest
