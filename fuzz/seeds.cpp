// Writes the seed corpus of the protocol fuzz targets in their input layout
// (fuzz/protocolInput.h): `fuzz_seeds <corpus folder>` fills `frame/` and
// `vars/` below it. The files are kept in the repository; run this again only
// when the layout changes.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/protocolInput.h"
#include "vornserver/protocol/packet.h"

namespace {

using fuzzing::kind;

std::string declsOf(const std::vector<kind>& kinds) {
    std::string out(1, static_cast<char>(kinds.size()));
    for (kind k : kinds) out += static_cast<char>(k);
    return out;
}

std::string hex(std::string_view digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    }
    return out;
}

std::string big32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frameInput(const std::string& decls, const std::vector<uint16_t>& reads, bool enciphered, bool probe,
                       const std::string& stream) {
    std::string out = decls;
    out += static_cast<char>(reads.size() - 1);
    for (uint16_t r : reads) {
        out += static_cast<char>((r - 1) >> 8);
        out += static_cast<char>(r - 1);
    }
    out += static_cast<char>((enciphered ? 1 : 0) | (probe ? 2 : 0));
    return out + stream;
}

std::string frameOf(const std::string& code, const std::string& payload) {
    return big32(static_cast<uint32_t>(payload.size() + 8)) + code + payload;
}

std::string texts(const std::vector<std::string>& values) {
    vorn::packet p;
    for (const std::string& v : values) {
        vorn::varText t;
        t.v = v;
        (void)t.lodge(p);
    }
    return p.data;
}

void write(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir);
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
    using enum fuzzing::kind;

    const std::vector<std::string> login = {"kim", "0cc175b9c0f1b6a831c399e269772661", "corp1", "f1", "1.3",
                                            "", "", "", "desk-07"};
    vorn::packet l100;
    l100.code = "L100";
    l100.pokeBytes(texts(login));
    (void)l100.encryptData(fuzzing::fuzzKey);
    std::string l100Frame;
    vorn::writeFrame(l100, l100Frame);

    const std::string nineTexts = declsOf(std::vector<kind>(9, text));
    const std::string checkReply = declsOf({boolean, text});
    write(frames, "c901", frameInput(checkReply, {1024}, false, false, frameOf("C901", "")));
    write(frames, "chck", frameInput(declsOf({text}), {1, 2, 1, 1024}, false, false,
                                     frameOf("CHCK", texts({"echo"}))));
    write(frames, "l100-enciphered", frameInput(nineTexts, {1024}, true, false, l100Frame));
    write(frames, "two-in-one-read", frameInput(checkReply, {2048}, false, false,
                                                frameOf("C901", "") + frameOf("CHCK", texts({"x"}))));
    write(frames, "short-head", frameInput(checkReply, {1}, false, false, std::string("\0\0", 2)));
    write(frames, "short-body", frameInput(checkReply, {7}, false, false, big32(32) + "C901abc"));
    write(frames, "short-length", frameInput(checkReply, {5}, false, false, big32(5) + "C901"));
    write(frames, "get-http", frameInput(checkReply, {1024}, false, false, "GET / HTTP/1.1\r\nHost: vorn\r\n\r\n"));
    write(frames, "get-name-probe", frameInput(checkReply, {2, 2, 4}, false, true, "GET NAME"));
    write(frames, "oversized", frameInput(checkReply, {1024}, false, false, big32(1100001) + "W101"));
    write(frames, "large-body-reads", frameInput(declsOf({bytes}), {1024, 2048}, false, false,
                                                frameOf("W101", big32(6000) + std::string(6000, 'w'))));
    write(frames, "largest-partial", frameInput(checkReply, {1024}, false, false, big32(1100000) + "W101" + "data"));

    write(vars, "l100-plain", nineTexts + texts(login));
    write(vars, "text-cases", declsOf({text, text, text, text, text}) +
                                  hex("00056162000000" "0003000000" "000461006200" "00096869"));
    write(vars, "numbers", declsOf({int16, int32, int64, int64}) + hex("ffff" "80000000" "0000000200000001" "00000005"));
    write(vars, "bools", declsOf({boolean, boolean, boolean, boolean}) + hex("000131" "000474727565" "00023031"));
    write(vars, "bytes", declsOf({bytes, bytes, bytes}) + hex("0000000361000000000000" "ffffffff"));
    std::string arrayDecl = declsOf({array});
    arrayDecl += static_cast<char>(2);
    arrayDecl += static_cast<char>(text);
    arrayDecl += static_cast<char>(int32);
    write(vars, "array-two-rows", arrayDecl + big32(2) + texts({"ab"}) + big32(1) + texts({""}) + big32(0xffffffff));
    write(vars, "array-huge-count", arrayDecl + big32(0xffffffff));
    return 0;
}
