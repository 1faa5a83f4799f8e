#pragma once
// Tests of deletes and moves: the in-process shared state and the
// administration's tables emptied, a registered client session with a logged-in
// session record, a folder of the case's own in the storage, the notification
// target recorded, and readers of the rows the operations write.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/httpRecorder.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/crypto/hash.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/notify/notification.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/lookups_testing.h"
#include "vornserver/state/state_testing.h"

namespace vtest {

class FileOpTest : public StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        freshAdminTables();
        saved_ = vorn::common.VornServerInfo;
        secretFolderTables(vorn::common.db);
        for (const char* sql : {
                 "delete from data_log",
                 "delete from revision_info",
             }) {
            sqlExec(sql);
        }
        namespace fs = std::filesystem;
        fs::remove_all(root());
        fs::create_directories(root());

        recorder = std::make_unique<HttpRecorder>();
        vorn::common.VornServerInfo.NotificationInfo.TargetURL = recorder->url();

        s.userID = "u1";
        s.orgID = "A";
        s.corporationID = "C1";
        s.folderID = "F1";
        s.clientAddress = "127.0.0.1:5000";
        s.clientVersion = vorn::common.clientVersion;
        s.accessDuration = 3600;
        s.logined = true;
        s.sessionID = vorn::registerClientSession("u1", "127.0.0.1", "00:11:22:33:44:55", "pc1");
        otherSession = vorn::registerClientSession("u2", "127.0.0.2", "00:11:22:33:44:66", "pc2");
    }

    void TearDown() override {
        vorn::waitNotificationsIdle();
        vorn::common.VornServerInfo = saved_;
        recorder.reset();
    }

    // This case's own folder in the storage, as a server path.
    static std::string root() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return serverEnv().storageRoot + "/" + info->test_suite_name() + "." + info->name();
    }
    // The same as the client names it (relative to the storage root).
    static std::string rel(const std::string& below = "") {
        return root().substr(serverEnv().storageRoot.size()) + (below.empty() ? "" : "/" + below);
    }

    // A file with its folders under this case's folder; returns its server path.
    static std::string put(const std::string& below, const std::string& content = "x") {
        const std::filesystem::path p = std::filesystem::path(root()) / below;
        std::filesystem::create_directories(p.parent_path());
        writeFile(p, content);
        return p.string();
    }

    static bool exists(const std::string& path) {
        std::error_code ec;
        return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    }

    // The action codes of data_log, in the order written.
    std::vector<std::string> actions() { return rows("select dl_type from data_log order by idx"); }

    // What the notification target was told, as "/deleteDoc <path>" and
    // "/moveDoc <source> <destination>", sorted (posts may arrive in any order).
    std::vector<std::string> notified() {
        vorn::waitNotificationsIdle();
        std::vector<std::string> out;
        for (const auto& r : recorder->requests()) {
            out.push_back(r.path == "/moveDoc" ? r.path + " " + r.field("source_path") + " " + r.field("dest_path")
                                               : r.path + " " + r.field("path"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static void addRevision(const std::string& file, int64_t seq) {
        sqlExec("insert into revision_info(file_hash, file, seq, revision_path, created) values(?, ?, ?, ?, now())",
                {vesk::StringHash(file), file, seq,
                 vorn::common.VornServerInfo.ServerInfo.RevisionPath + "/kelmrev_none"});
    }
    int64_t revisionCount(const std::string& file) {
        return static_cast<int64_t>(
            rows("select seq from revision_info where file_hash = ?", vesk::StringHash(file)).size());
    }

    vorn::session s;
    std::string otherSession;  // a client session of the other user, u2
    std::unique_ptr<HttpRecorder> recorder;

private:
    vorn::config::vornServer saved_;
};

}  // namespace vtest
