#pragma once
// Test ground of the handle transactions: a logged-in connection with a
// registered client session and a folder of its own under the storage root,
// and one-call runners that drive a transaction object as the connection
// handler would (variables declared, request fields set, process).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/files/trClose.h"
#include "vornserver/files/trCreateFile.h"
#include "vornserver/files/trOpenFile.h"
#include "vornserver/files/trReadFile.h"
#include "vornserver/files/trSetEndOfFile.h"
#include "vornserver/files/trTruncate.h"
#include "vornserver/files/trWriteFile.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn::filestest {

namespace fs = std::filesystem;

// A connection of `userID` with its client session registered.
class connection {
public:
    explicit connection(const std::string& userID = "u1", const std::string& orgID = "org1") {
        vtest::serverEnv();
        static std::atomic<int> machines{0};
        s.userID = userID;
        s.orgID = orgID;
        s.logined = true;
        s.clientVersion = common.clientVersion;
        s.clientAddress = "127.0.0.1:4000";
        s.corporationID = "C1";
        s.folderID = "F1";
        s.sessionID = registerClientSession(userID, "127.0.0.1", "mac-" + std::to_string(++machines), "pc");
    }
    ~connection() { unregisterClientSession(s.sessionID); }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    session s;
};

// A fresh folder under the storage root for one test, removed at the end.
class storageDir {
public:
    storageDir() {
        static std::atomic<int> n{0};
        client = "/t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        full = vtest::serverEnv().storageRoot + client;
        fs::create_directories(full);
    }
    ~storageDir() {
        std::error_code ec;
        fs::remove_all(full, ec);
    }
    storageDir(const storageDir&) = delete;
    storageDir& operator=(const storageDir&) = delete;

    std::string path(const std::string& name) const { return client + "/" + name; }     // client path
    std::string server(const std::string& name) const { return full + "/" + name; }     // server path

    std::string client;
    std::string full;
};

struct reply {
    bool ok = false;
    std::string text;
    int64_t value = 0;  // the handle, additionalInfo, bytes or resultValue
    std::string bytes;
};

struct openReq {
    std::string path;
    bool readonly = false;
    bool existOnly = false;
    bool directory = false;
    bool silence = false;
    std::string letter;
    uint32_t processHash = 0;
    std::optional<std::string> sessionID;  // the connection's own when unset
};

inline reply openFile(session& s, const openReq& r) {
    trOpenFile t;
    t.setVars();
    t.path.v = r.path;
    t.readonly.set(r.readonly);
    t.existOnly.set(r.existOnly);
    t.directory.set(r.directory);
    t.sessionID.v = r.sessionID.value_or(s.sessionID);
    t.silenceMode.set(r.silence);
    t.clientMountedLetter.v = r.letter;
    t.processHash.v = static_cast<int32_t>(r.processHash);
    EXPECT_TRUE(t.process(s));
    return {t.result.get(), t.resultText.v, t.handle.v, {}};
}

inline reply createFile(session& s, const std::string& path, bool existOnly = false, bool directory = false,
                        bool silence = false, std::optional<std::string> sessionID = {}) {
    trCreateFile t;
    t.setVars();
    t.path.v = path;
    t.existOnly.set(existOnly);
    t.directory.set(directory);
    t.silenceCreate.set(silence);
    t.sessionID.v = sessionID.value_or(s.sessionID);
    EXPECT_TRUE(t.process(s));
    return {t.result.get(), t.resultText.v, t.additionalInfo.v, {}};
}

inline reply readFile(session& s, int64_t handle, uint64_t offset, uint32_t count,
                      std::optional<std::string> sessionID = {}) {
    trReadFile t;
    t.setVars();
    t.handle.v = handle;
    t.sessionID.v = sessionID.value_or(s.sessionID);
    t.posLow.v = static_cast<int32_t>(static_cast<uint32_t>(offset));
    t.posHigh.v = static_cast<int32_t>(static_cast<uint32_t>(offset >> 32));
    t.bytesToRead.v = static_cast<int32_t>(count);
    EXPECT_TRUE(t.process(s));
    EXPECT_EQ(static_cast<size_t>(t.bytesRead.v), t.buffer.v.size());
    return {t.result.get(), t.resultText.v, t.bytesRead.v, t.buffer.v};
}

inline reply writeFile(session& s, int64_t handle, uint64_t offset, const std::string& bytes,
                       std::optional<int32_t> announced = {}, std::optional<std::string> sessionID = {}) {
    trWriteFile t;
    t.setVars();
    t.handle.v = handle;
    t.sessionID.v = sessionID.value_or(s.sessionID);
    t.posLow.v = static_cast<int32_t>(static_cast<uint32_t>(offset));
    t.posHigh.v = static_cast<int32_t>(static_cast<uint32_t>(offset >> 32));
    t.buffer.v = bytes;
    t.bytesToWrite.v = announced.value_or(static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(t.process(s));
    return {t.result.get(), t.resultText.v, t.bytesWrote.v, {}};
}

inline reply closeFile(session& s, int64_t handle, uint64_t readBytes = 0, uint64_t wroteBytes = 0,
                       const std::string& letter = "", std::optional<std::string> sessionID = {}) {
    trClose t;
    t.setVars();
    t.handle.v = handle;
    t.readAmountLow.v = static_cast<int32_t>(static_cast<uint32_t>(readBytes));
    t.readAmountHigh.v = static_cast<int32_t>(static_cast<uint32_t>(readBytes >> 32));
    t.writeAmountLow.v = static_cast<int32_t>(static_cast<uint32_t>(wroteBytes));
    t.writeAmountHigh.v = static_cast<int32_t>(static_cast<uint32_t>(wroteBytes >> 32));
    t.sessionID.v = sessionID.value_or(s.sessionID);
    t.clientMountedLetter.v = letter;
    EXPECT_TRUE(t.process(s));
    return {t.result.get(), t.resultText.v, 0, {}};
}

inline reply setEndOfFile(session& s, const std::string& path, uint64_t length) {
    trSetEndOfFile t;
    t.setVars();
    t.path.v = path;
    t.sizeLow.v = static_cast<int32_t>(static_cast<uint32_t>(length));
    t.sizeHigh.v = static_cast<int32_t>(static_cast<uint32_t>(length >> 32));
    EXPECT_TRUE(t.process(s));
    return {t.result.get(), t.resultText.v, 0, {}};
}

inline reply truncateFile(session& s, const std::string& path, int64_t length) {
    trTruncate t;
    t.setVars();
    t.path.v = path;
    t.offset.v = length;
    EXPECT_TRUE(t.process(s));
    return {t.result.get(), t.resultText.v, t.resultValue.v, {}};
}

// The file-action rows of a server path, by action code, oldest first.
inline std::vector<std::string> actions(const std::string& serverPath) {
    const std::string& root = vtest::serverEnv().storageRoot;
    auto [r, err] = common.db.Query("select dl_type from data_log where dl_filepath = ? order by idx",
                                    serverPath.substr(root.size()));
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> out;
    while (r.Next()) out.push_back(r.StringAt(0));
    return out;
}

// True when `text` is a refusal ending in `message`.
inline bool refusedWith(const reply& r, const std::string& message) {
    return !r.ok && r.text.size() >= message.size() &&
           r.text.compare(r.text.size() - message.size(), message.size(), message) == 0;
}

// Puts back the configuration sections a test changes.
class configGuard {
public:
    configGuard() : saved_(loaded().ServerInfo), wendal_(common.VornServerInfo.KelmWendal) {}
    ~configGuard() {
        common.VornServerInfo.ServerInfo = saved_;
        common.VornServerInfo.KelmWendal = wendal_;
    }
    configGuard(const configGuard&) = delete;
    configGuard& operator=(const configGuard&) = delete;

private:
    // The configuration is loaded at first use: save what the tests run with.
    static const config::vornServer& loaded() {
        vtest::serverEnv();
        return common.VornServerInfo;
    }

    config::server saved_;
    config::kelmWendal wendal_;
};

}  // namespace vorn::filestest
