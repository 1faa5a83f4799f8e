// Writes the seed corpus of the protocol fuzz targets in their input layout
// (fuzz/protocolInput.h): `fuzz_seeds <corpus folder>` fills `frame/`,
// `vars/` and `wire/` below it. The files are kept in the repository; run
// this again only when the layout changes (the key exchange's public key is
// made anew at each run).

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/protocolInput.h"
#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/sessionHandler.h"

namespace {

using fuzzing::kind;

// One count byte, then one byte per kind, so {boolean, text} takes three bytes. An array's columns
// are not written here; the caller appends their count and kinds itself.
std::string declsOf(const std::vector<kind>& kinds) {
    std::string out(1, static_cast<char>(kinds.size()));
    for (kind k : kinds) out += static_cast<char>(k);
    return out;
}

// Takes the digits two at a time, so "000131" gives the bytes 00 01 31. An odd last digit is
// dropped, and a pair that does not start as a number makes stoi throw.
std::string hex(std::string_view digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Most significant byte first. The braces build the string from a list of characters, so zero
// bytes stay in it: 8 gives 00 00 00 08.
std::string big32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frameInput(const std::string& decls, const std::vector<uint16_t>& reads, bool enciphered, bool probe,
                       const std::string& stream) {
    std::string out = decls;
    // Counts and sizes are stored less one, so `reads` must not be empty and no size may be 0. A
    // read of 1024 is kept as 1023, the bytes 03 ff.
    out += static_cast<char>(reads.size() - 1);
    for (uint16_t r : reads) {
        out += static_cast<char>((r - 1) >> 8);
        out += static_cast<char>(r - 1);
    }
    // Bit 0 marks an enciphered stream and bit 1 the probe, so both together give 3.
    out += static_cast<char>((enciphered ? 1 : 0) | (probe ? 2 : 0));
    return out + stream;
}

std::string frameOf(const std::string& code, const std::string& payload) {
    // The length counts itself and the code, four bytes each: an empty payload gives 8. This holds
    // only for a code of four characters.
    return big32(static_cast<uint32_t>(payload.size() + 8)) + code + payload;
}

// The values stand one after another without a count or a frame head, so a reader must get their
// number and kinds from the declarations.
std::string texts(const std::vector<std::string>& values) {
    vorn::packet p;
    for (const std::string& v : values) {
        vorn::varText t;
        t.v = v;
        (void)t.lodge(p);
    }
    return p.data;
}

// A fresh RSA public key as the key exchange takes it (PEM of its
// SubjectPublicKeyInfo).
std::string publicKeyPem() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    BIO* out = BIO_new(BIO_s_mem());
    // The order of the tests matters: the key is written only once both pointers are known to be
    // set. A failure ends the run, so no seed is made without a key.
    if (key == nullptr || out == nullptr || PEM_write_bio_PUBKEY(out, key) != 1) {
        std::fprintf(stderr, "fuzz_seeds: no RSA key\n");
        std::exit(1);
    }
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out, &bytes);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string pem(bytes, static_cast<size_t>(n));
    BIO_free(out);
    EVP_PKEY_free(key);
    return pem;
}

// A large write's payload with `n` data bytes (`whole` of them given).
std::string writePayload(uint32_t n, size_t whole) {
    vorn::packet p;
    p.pokeInt64(7);
    vorn::varText session;
    session.v = "session-1";
    (void)session.lodge(p);
    p.pokeInt64(0);
    p.pokeInt32(n);
    p.pokeBytes(std::string(std::min<size_t>(n, whole), 'd'));
    // The closing count follows only complete data. With `whole` below `n` the payload ends within
    // the data that the earlier count announced.
    if (whole >= n) p.pokeInt32(n);
    return p.data;
}

void write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir);
    // Binary mode keeps line-end bytes as given, which the length fields rely on.
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path frames = std::filesystem::path(argv[1]) / "frame";
    const std::filesystem::path vars = std::filesystem::path(argv[1]) / "vars";
    const std::filesystem::path wire = std::filesystem::path(argv[1]) / "wire";
    using enum fuzzing::kind;

    const std::vector<std::string> login = {"kim", "0cc175b9c0f1b6a831c399e269772661", "corp1", "f1", "1.3",
                                            "", "", "", "desk-07"};
    vorn::packet l100;
    l100.code = "L100";
    // The payload is enciphered before the frame is written, so that the frame carries the
    // enciphered bytes.
    l100.pokeBytes(texts(login));
    (void)l100.encryptData(fuzzing::fuzzKey);
    std::string l100Frame;
    vorn::writeFrame(l100, l100Frame);

    // Nine declarations for the nine values of `login`; the two must change together.
    const std::string nineTexts = declsOf(std::vector<kind>(9, text));
    const std::string checkReply = declsOf({boolean, text});
    write(frames, "c901", frameInput(checkReply, {1024}, false, false, frameOf("C901", "")));
    // The first three reads add up to four bytes, so the length field itself arrives in pieces.
    write(frames, "chck", frameInput(declsOf({text}), {1, 2, 1, 1024}, false, false,
                                     frameOf("CHCK", texts({"echo"}))));
    write(frames, "l100-enciphered", frameInput(nineTexts, {1024}, true, false, l100Frame));
    write(frames, "two-in-one-read", frameInput(checkReply, {2048}, false, false,
                                                frameOf("C901", "") + frameOf("CHCK", texts({"x"}))));
    // The explicit size is needed, as a plain literal would end at its first zero byte. Only half
    // of a length field is sent.
    write(frames, "short-head", frameInput(checkReply, {1}, false, false, std::string("\0\0", 2)));
    // The length announces 32 bytes, but the stream ends after 11.
    write(frames, "short-body", frameInput(checkReply, {7}, false, false, big32(32) + "C901abc"));
    // A length of 5 is less than the 8 bytes that the length and code take by themselves.
    write(frames, "short-length", frameInput(checkReply, {5}, false, false, big32(5) + "C901"));
    write(frames, "get-http", frameInput(checkReply, {1024}, false, false, "GET / HTTP/1.1\r\nHost: vorn\r\n\r\n"));
    write(frames, "get-name-probe", frameInput(checkReply, {2, 2, 4}, false, true, "GET NAME"));
    // One byte more than the length announced by the largest-partial seed.
    write(frames, "oversized", frameInput(checkReply, {1024}, false, false, big32(1100001) + "W101"));
    write(frames, "large-body-reads", frameInput(declsOf({bytes}), {1024, 2048}, false, false,
                                                frameOf("W101", big32(6000) + std::string(6000, 'w'))));
    write(frames, "largest-partial", frameInput(checkReply, {1024}, false, false, big32(1100000) + "W101" + "data"));

    write(vars, "l100-plain", nineTexts + texts(login));
    // The first three texts hold zero bytes at the end, alone and in between. The fourth announces
    // nine bytes with two left, and the fifth finds nothing.
    write(vars, "text-cases", declsOf({text, text, text, text, text}) +
                                  hex("00056162000000" "0003000000" "000461006200" "00096869"));
    // The last int64 has only four of its eight bytes.
    write(vars, "numbers", declsOf({int16, int32, int64, int64}) + hex("ffff" "80000000" "0000000200000001" "00000005"));
    // The texts "1", "true" and "01", then a fourth boolean with no bytes left.
    write(vars, "bools", declsOf({boolean, boolean, boolean, boolean}) + hex("000131" "000474727565" "00023031"));
    // Three bytes with zeros among them, then an empty value, then a length of ffffffff with no
    // data behind it.
    write(vars, "bytes", declsOf({bytes, bytes, bytes}) + hex("0000000361000000000000" "ffffffff"));
    std::string arrayDecl = declsOf({array});
    // The array's kind is followed by its column count and one kind per column, here a text and an
    // int32.
    arrayDecl += static_cast<char>(2);
    arrayDecl += static_cast<char>(text);
    arrayDecl += static_cast<char>(int32);
    write(vars, "array-two-rows", arrayDecl + big32(2) + texts({"ab"}) + big32(1) + texts({""}) + big32(0xffffffff));
    // The row count claims 4294967295 rows and no row follows.
    write(vars, "array-huge-count", arrayDecl + big32(0xffffffff));

    using fuzzing::wireInput;
    using enum fuzzing::wireFlag;
    // The shift binds before the or, so key24 is 3 | 96, which is 99.
    const uint8_t noKey = 0, key16 = 1, key24 = 3 | 24 << 2;
    const std::vector<size_t> oneRead = {1024};
    // Taken from the server's own constant, so the large write seeds follow when it changes.
    const uint32_t streamed = vorn::streamedWriteMinimum;
    write(wire, "chck", wireInput("CHCK", noKey, 0, oneRead, texts({"echo"})));
    // The given length of 8 covers just the head of C901, which makes the C902 bytes a second
    // frame. The first read size ends at that border.
    write(wire, "two-frames", wireInput("C901", noKey, ownLength, {8, 1024}, frameOf("C902", ""), 8));
    write(wire, "sc01", wireInput("SC01", noKey, 0, oneRead, ""));
    write(wire, "gsk1", wireInput("GSK1", noKey, 0, {512, 512}, texts({publicKeyPem()})));
    write(wire, "l100-enciphered", wireInput("L100", key16, encipher, oneRead, texts(login)));
    write(wire, "l100-no-key", wireInput("L100", noKey, encipher, oneRead, texts(login)));
    write(wire, "l100-key-24", wireInput("L100", key24, encipher, oneRead, texts(login)));
    write(wire, "mplo", wireInput("MPLO", key16, encipher, oneRead, texts({"8a1c0e52-uuid"})));
    write(wire, "kaau", wireInput("KAAU", key16, encipher, oneRead, texts({"kim", "Kim", "secret"})));
    write(wire, "gwda", wireInput("GWDA", key16, encipher, oneRead, texts({"/usb"})));
    write(wire, "w101-streamed", wireInput("W101", noKey, afterLogin, {1024, 16384}, writePayload(streamed, streamed)));
    write(wire, "w101-streamed-whole", wireInput("W101", noKey, afterLogin | collect, {3000},
                                                 writePayload(streamed + 100, streamed + 100)));
    // The frame announces all of its data, the client leaves within it.
    const auto wholeLength = static_cast<uint32_t>(writePayload(streamed, streamed).size() + 8);
    // Only 20000 data bytes are given while the length is that of the whole payload, so the stream
    // ends early and the closing count is missing too.
    write(wire, "w101-stream-cut", wireInput("W101", noKey, afterLogin | ownLength, {1024, 16384},
                                             writePayload(streamed, 20000), wholeLength));
    write(wire, "w101-small", wireInput("W101", noKey, afterLogin, oneRead, writePayload(100, 100)));
    write(wire, "w101-enciphered", wireInput("W101", key16, afterLogin | imageTransfer | encipher, {16384},
                                             writePayload(streamed, streamed)));
    // The same payload as w101-streamed, but without the afterLogin flag.
    write(wire, "w101-before-login", wireInput("W101", noKey, 0, oneRead, writePayload(streamed, streamed)));
    write(wire, "unknown-code", wireInput("ZZZZ", noKey, 0, oneRead, texts({"x"})));
    write(wire, "wendal-refused", wireInput("C901", noKey, wendalMode, oneRead, ""));
    write(wire, "wendal-admitted", wireInput("GSK1", noKey, wendalMode, oneRead, texts({"no key"})));
    write(wire, "short-length", wireInput("C901", noKey, ownLength, oneRead, "", 5));
    // 0x47455420 is "GET " in big-endian bytes, so the length and the code NAME together read "GET
    // NAME".
    write(wire, "get-name-probe", wireInput("NAME", noKey, ownLength | probe, {2, 2, 4}, "", 0x47455420));
    // After the two leading texts comes a row count of 2, then one text for each row.
    write(wire, "anti-freeze-rows", wireInput("MAFF", noKey, afterLogin, oneRead,
                                              texts({"1", "ok"}) + big32(2) + texts({"/a"}) + texts({"/b"})));
    write(wire, "r101-reply-bytes",
          wireInput("R101", noKey, afterLogin, oneRead, texts({"1", "ok"}) + big32(5) + "hello"));
    return 0;
}
