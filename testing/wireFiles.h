#pragma once
// The file driver's handle requests (O101, C102, R101, W101, C201, S103, TRCT)
// over the wire client, in their wire order, for end-to-end tests and the
// transfer benchmark. Each call sends one request and reads its answer; a
// refusal comes back as ok == false with the server's text.
//
//   vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB", "pc"));
//   auto h = files.open("/a.txt", {.readonly = false, .existOnly = false});
//   files.write(h.handle, 0, "abc");  files.read(h.handle, 0, 3).bytes;  files.close(h.handle);
//   files.imageEnciphered = true;     // R101/W101 when the server enciphers file images

#include <cstdint>
#include <string>

#include "testing/wireClient.h"

namespace vtest {

// L901 on a logged-in connection: the new client session's ID (throws
// std::runtime_error with the server's text when refused).
std::string registerWireSession(WireClient& c, const std::string& mac, const std::string& machineName);

struct WireAnswer {
    bool ok = false;
    std::string text;
    int64_t value = 0;  // the handle, the bytes written, TRCT's result value
    std::string bytes;  // what R101 read
};

// The result and its text that every answer starts with; `in` is left at
// what follows them.
WireAnswer wireAnswerHead(WireReader& in);

struct WireOpen {
    bool readonly = false;
    bool existOnly = true;
    bool directory = false;
    uint32_t processHash = 0;
    std::string letter;
};

class WireFiles {
public:
    WireFiles(WireClient& c, std::string sessionID) : sessionID(std::move(sessionID)), c_(c) {}

    WireAnswer open(const std::string& path, const WireOpen& how = {});
    WireAnswer create(const std::string& path, bool directory = false);
    WireAnswer write(int64_t handle, uint64_t offset, const std::string& data);
    WireAnswer read(int64_t handle, uint64_t offset, uint32_t count);
    WireAnswer close(int64_t handle, uint64_t readTotal = 0, uint64_t writeTotal = 0);
    WireAnswer setEndOfFile(const std::string& path, uint64_t length);
    WireAnswer truncate(const std::string& path, int64_t length);

    std::string sessionID;          // sent with every request that names one
    bool imageEnciphered = false;   // R101 and W101 enciphered (encrypt_file_image_transfer)

private:
    WireClient& c_;
};

}  // namespace vtest
