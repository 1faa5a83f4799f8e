/*
 * Lets a test run file transactions in process against a real folder and read back what they
 * answered. A connection supplies the session that the runners take by reference, and a storageDir
 * supplies matching client and server paths. Each runner passes its request fields to vtest::runTr
 * and reduces the outcome to a reply; the handle in openFile's reply feeds readFile, writeFile and
 * closeFile. Configuration and session registry are shared by the whole process, so configGuard
 * and connection undo their changes when they end.
 */
#pragma once
// Test ground of the handle transactions: a logged-in connection with a
// registered client session and a folder of its own under the storage root,
// and one-call runners that encode a request in wire order and drive the
// transaction object as the connection handler would.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/server.h"
#include "testing/serverTr.h"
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
        // The counter gives each connection its own machine string ("mac-1", "mac-2"), so two
        // connections of one user register as different machines.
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
    // Takes the id from s at this point, so a test that changes s.sessionID has to restore it for
    // the registered session to be removed.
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
        // The process id keeps test processes running side by side apart, and the counter keeps
        // folders within one process apart, as in "/t812_1" and "/t812_2".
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

// The two 32-bit halves of a 64-bit value as the wire carries them.
inline vtest::reqValue low(uint64_t v) { return vtest::i32(static_cast<int32_t>(static_cast<uint32_t>(v))); }
// 0x180000002 goes out as low -2147483646 (the bits 0x80000002) and high 1; the cast through
// uint32_t keeps the bits of a half that does not fit a positive int32.
inline vtest::reqValue high(uint64_t v) { return vtest::i32(static_cast<int32_t>(static_cast<uint32_t>(v >> 32))); }

// What a runner hands back; value and bytes stay 0 and empty where the transaction has nothing for
// them, as with closeFile.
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
    // An empty string counts as set and is sent as it is, so a test can present an empty or a
    // foreign session id.
    std::optional<std::string> sessionID;  // the connection's own when unset
};

inline reply openFile(session& s, const openReq& r) {
    trOpenFile t;
    EXPECT_TRUE(vtest::runTr(t, s, "O101",
                             {vtest::text(r.path), vtest::flag(r.readonly), vtest::flag(r.existOnly),
                              vtest::flag(r.directory), vtest::text(r.sessionID.value_or(s.sessionID)),
                              vtest::flag(r.silence), vtest::i64(0), vtest::text(r.letter),
                              vtest::i32(static_cast<int32_t>(r.processHash))}));
    return {t.result.get(), t.resultText.v, t.handle.v, {}};
}

// The second field, where openFile sends readonly, is always false here, and the reply's value is
// additionalInfo.
inline reply createFile(session& s, const std::string& path, bool existOnly = false, bool directory = false,
                        bool silence = false, std::optional<std::string> sessionID = {}) {
    trCreateFile t;
    EXPECT_TRUE(vtest::runTr(t, s, "C102",
                             {vtest::text(path), vtest::flag(false), vtest::flag(existOnly), vtest::flag(directory),
                              vtest::text(sessionID.value_or(s.sessionID)), vtest::flag(silence), vtest::i64(0)}));
    return {t.result.get(), t.resultText.v, t.additionalInfo.v, {}};
}

inline reply readFile(session& s, int64_t handle, uint64_t offset, uint32_t count,
                      std::optional<std::string> sessionID = {}) {
    trReadFile t;
    EXPECT_TRUE(vtest::runTr(t, s, "R101",
                             {vtest::i64(handle), vtest::text(sessionID.value_or(s.sessionID)), low(offset),
                              high(offset), vtest::i32(static_cast<int32_t>(count))}));
    // This runs whatever the result, so the count must match the buffer on a refusal too.
    EXPECT_EQ(static_cast<size_t>(t.bytesRead.v), t.buffer.v.size());
    return {t.result.get(), t.resultText.v, t.bytesRead.v, std::string(t.buffer.v)};
}

// With announced a test can send a byte count that differs from bytes.size(), for example 10 with
// 4 bytes of data; left unset, the two agree.
inline reply writeFile(session& s, int64_t handle, uint64_t offset, const std::string& bytes,
                       std::optional<int32_t> announced = {}, std::optional<std::string> sessionID = {}) {
    trWriteFile t;
    EXPECT_TRUE(vtest::runTr(t, s, "W101",
                             {vtest::i64(handle), vtest::text(sessionID.value_or(s.sessionID)), low(offset),
                              high(offset), vtest::bytes(bytes),
                              vtest::i32(announced.value_or(static_cast<int32_t>(bytes.size())))}));
    return {t.result.get(), t.resultText.v, t.bytesWrote.v, {}};
}

inline reply closeFile(session& s, int64_t handle, uint64_t readBytes = 0, uint64_t wroteBytes = 0,
                       const std::string& letter = "", std::optional<std::string> sessionID = {}) {
    trClose t;
    EXPECT_TRUE(vtest::runTr(t, s, "C201",
                             {vtest::i64(handle), low(readBytes), high(readBytes), low(wroteBytes), high(wroteBytes),
                              vtest::text(sessionID.value_or(s.sessionID)), vtest::i16(0), vtest::text(letter)}));
    return {t.result.get(), t.resultText.v, 0, {}};
}

inline reply setEndOfFile(session& s, const std::string& path, uint64_t length) {
    trSetEndOfFile t;
    EXPECT_TRUE(vtest::runTr(t, s, "S103", {vtest::text(path), low(length), high(length), vtest::i64(0)}));
    return {t.result.get(), t.resultText.v, 0, {}};
}

// Unlike in setEndOfFile, the length goes as one signed 64-bit field, so a negative length can be
// sent.
inline reply truncateFile(session& s, const std::string& path, int64_t length) {
    trTruncate t;
    EXPECT_TRUE(vtest::runTr(t, s, "TRCT", {vtest::text(path), vtest::i64(length)}));
    return {t.result.get(), t.resultText.v, t.resultValue.v, {}};
}

// The file-action rows of a server path, by action code, oldest first.
inline std::vector<std::string> actions(const std::string& serverPath) {
    // The rows are looked up by the path below the storage root with its leading "/" kept:
    // "/srv/t1_1/a" under the root "/srv" becomes "/t1_1/a". serverPath must therefore lie under
    // the root.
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
    // The size test comes first because the subtraction would wrap for a text shorter than
    // message; a text of 10 and a message of 6 compare from position 4.
    return !r.ok && r.text.size() >= message.size() &&
           r.text.compare(r.text.size() - message.size(), message.size(), message) == 0;
}

// Puts back the configuration sections a test changes.
class configGuard {
public:
    // saved_ is declared before wendal_, so loaded() runs first and KelmWendal is copied only once
    // the configuration is there.
    configGuard() : saved_(loaded().ServerInfo), wendal_(common.VornServerInfo.KelmWendal) {}
    ~configGuard() {
        // Only these two sections are put back; a change to another part of VornServerInfo
        // outlives the guard.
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
