// One enciphered request and its reply through the protocol layer, against a
// bare baseline doing the same work by hand. The request is a write of 4 KiB
// or 64 KiB (a path text, a 64-bit offset and the bytes), delivered in reads of
// 1024 bytes; the reply carries a boolean, a text and the bytes back. "ours":
// frame reader, packet, typed variables and the payload cipher under a key set
// once per connection. The baseline: the same copies into one frame buffer,
// one AES-ECB context keyed once, the values cut out by hand.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "vesk/crypto/aes.h"
#include "vornserver/protocol/frameReader.h"
#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/var.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int repetitions = 7;
constexpr size_t bytesPerPass = size_t{64} << 20;
const std::string key = "0123456789abcdef";

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_packet: %s\n", what);
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double timed(const std::function<void()>& pass) {
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The request frame as a client sends it.
std::string requestFrame(size_t dataLen) {
    vorn::packet p;
    p.code = "W101";
    vorn::varText path;
    path.v = "/org/team/report.docx";
    vorn::varInt64 offset;
    offset.v = 123456789;
    vorn::varBytes data;
    data.v.assign(dataLen, 'd');
    for (vorn::varBase* v : std::initializer_list<vorn::varBase*>{&path, &offset, &data}) {
        if (v->lodge(p)) die("encode");
    }
    if (p.encryptData(key)) die("encrypt");
    std::string frame;
    vorn::writeFrame(p, frame);
    return frame;
}

size_t ours(const std::string& frame, vesk::AesEcb& aes, vorn::frameReader& reader, std::string& out) {
    std::string_view rest = frame;
    vorn::frameReader::state s = vorn::frameReader::state::more;
    while (s == vorn::frameReader::state::more) {
        size_t used = 0;
        s = reader.feed(rest.substr(0, vorn::frameChunkSize), used);
        rest.remove_prefix(used);
    }
    auto p = reader.takePacket();
    if (!p || p->decryptData(aes)) die("ours: request");
    vorn::varText path;
    vorn::varInt64 offset;
    vorn::varBytes data;
    path.withdraw(*p);
    offset.withdraw(*p);
    data.withdraw(*p);

    p->reset();
    vorn::varBool result;
    result.set(true);
    vorn::varText resultText;
    resultText.v = "success";
    for (vorn::varBase* v : std::initializer_list<vorn::varBase*>{&result, &resultText, &data}) {
        if (v->lodge(*p)) die("ours: reply");
    }
    if (p->encryptData(aes)) die("ours: encrypt");
    out.clear();
    vorn::writeFrame(*p, out);
    return out.size();
}

class Bare {
public:
    size_t serve(const std::string& frame, std::string& out) {
        // Reads of 1024 bytes into a chunk, copied into a frame buffer of the announced length.
        const auto* u = reinterpret_cast<const unsigned char*>(frame.data());
        const size_t length = size_t{u[0]} << 24 | size_t{u[1]} << 16 | size_t{u[2]} << 8 | u[3];
        std::string buf(length, '\0');
        char chunk[1024];
        for (size_t at = 0; at < length; at += sizeof chunk) {
            const size_t n = std::min(sizeof chunk, length - at);
            std::memcpy(chunk, frame.data() + at, n);
            std::memcpy(buf.data() + at, chunk, n);
        }
        auto* body = reinterpret_cast<unsigned char*>(buf.data() + 8);
        int n = 0;
        EVP_CipherUpdate(ecb_.dec(), body, &n, body, static_cast<int>(length - 8));
        const size_t pathLen = size_t{body[0]} << 8 | body[1];
        const size_t at = 2 + pathLen + 8;
        const size_t dataLen = size_t{body[at]} << 24 | size_t{body[at + 1]} << 16 | size_t{body[at + 2]} << 8 |
                               body[at + 3];
        std::string data(reinterpret_cast<const char*>(body + at + 4), dataLen);

        std::string reply = std::string("\0\1" "1\0\7success", 12);
        reply += {static_cast<char>(dataLen >> 24), static_cast<char>(dataLen >> 16), static_cast<char>(dataLen >> 8),
                  static_cast<char>(dataLen)};
        reply += data;
        reply.resize((reply.size() + 15) / 16 * 16, '\0');
        auto* r = reinterpret_cast<unsigned char*>(reply.data());
        EVP_CipherUpdate(ecb_.enc(), r, &n, r, static_cast<int>(reply.size()));
        const size_t total = reply.size() + 8;
        out.clear();
        out += {static_cast<char>(total >> 24), static_cast<char>(total >> 16), static_cast<char>(total >> 8),
                static_cast<char>(total)};
        out += "W101";
        out += reply;
        return out.size();
    }

private:
    vbench::BareEcb ecb_{EVP_aes_128_ecb(), key};
};

}  // namespace

int main() {
    auto aes = vesk::AesEcb::Make(key);
    if (!aes) die("key");
    std::printf("%-28s %12s %12s %7s\n", "request and reply", "ours MB/s", "bare MB/s", "ratio");
    for (size_t dataLen : {size_t{4} << 10, size_t{64} << 10}) {
        const std::string frame = requestFrame(dataLen);
        const size_t rounds = bytesPerPass / dataLen;
        vorn::frameReader reader;
        Bare bare;
        std::string outOurs, outBare;
        if (ours(frame, *aes, reader, outOurs) != bare.serve(frame, outBare) || outOurs != outBare) {
            die("the two replies differ");
        }
        std::vector<double> oursTimes, bareTimes;
        for (int rep = 0; rep < repetitions; ++rep) {
            oursTimes.push_back(timed([&] {
                for (size_t i = 0; i < rounds; ++i) ours(frame, *aes, reader, outOurs);
            }));
            bareTimes.push_back(timed([&] {
                for (size_t i = 0; i < rounds; ++i) bare.serve(frame, outBare);
            }));
        }
        const double mb = static_cast<double>(rounds * dataLen) / 1e6;
        const double oursRate = mb / median(oursTimes);
        const double bareRate = mb / median(bareTimes);
        std::printf("%-28s %12.0f %12.0f %7.2f\n", (std::to_string(dataLen >> 10) + " KiB W101").c_str(), oursRate,
                    bareRate, oursRate / bareRate);
    }
    return 0;
}
