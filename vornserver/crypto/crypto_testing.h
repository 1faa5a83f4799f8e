#pragma once
// Test ground of the server's encryption: the server test environment with
// server-side encryption switched on, a known file key, the settings store
// and the shared container built from them; put back at the end of scope.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/props/props.h"
#include "vornserver/core/common.h"
#include "vornserver/crypto/fileCipher.h"

namespace vorn::cryptotest {

// 32 bytes 00 01 .. 1f.
inline const std::string fileKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class encryptionOn {
public:
    explicit encryptionOn(const std::string& method = "AES") {
        vtest::serverEnv();
        if (!common.props) common.props = vesk::props::New(common.db);
        auto& enc = common.VornServerInfo.ServersideEncryption;
        saved_ = enc;
        savedKey_ = common.fileEncryptKey.get();
        savedFile_ = common.encryptFile.load();
        enc.UseServersideEncryption = true;
        enc.EncryptMethod = method;
        // The server's temporary folder (the offline tool's records) is the test's own.
        enc.TempPath = (temp_ / "temp").string();
        common.fileEncryptKey.set(fileKeyHex);
        buildEncryptFile();
        common.props->Reset();
    }
    ~encryptionOn() {
        common.VornServerInfo.ServersideEncryption = saved_;
        common.fileEncryptKey.set(savedKey_);
        common.encryptFile.store(savedFile_);
        common.props->Reset();
    }
    encryptionOn(const encryptionOn&) = delete;
    encryptionOn& operator=(const encryptionOn&) = delete;

    static void policy(bool encrypted) { common.props->SetBool("file_encryption", encrypted).Flush(); }

private:
    vtest::TempDir temp_;
    config::serversideEncryption saved_;
    std::string savedKey_;
    std::shared_ptr<const vesk::EncryptFile> savedFile_;
};

// Captured standard output split into lines without their level and time
// prefix: "INFO:12:34:56 text" -> "text"; positions of warnings and errors stay.
inline std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(from, nl - from);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.size() >= colon + 10) line = line.substr(colon + 10);
        out.push_back(line);
        from = nl + 1;
    }
    return out;
}

// Whether one of the lines ends with `text`.
inline bool logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
}

}  // namespace vorn::cryptotest
