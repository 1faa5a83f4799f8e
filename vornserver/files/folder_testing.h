#pragma once
// Ground shared by the tests of the listing and of folders and links: the
// administration component's secret-folder tables with one registered folder
// (organisation "A", user "u" let in, "v" not), a clean folder under the
// storage root, a no-entry rule for ".exe", and a transaction driven through
// the wire encoding as the connection handler drives it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/protection/noentry.h"
#include "vornserver/protocol/packet.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/var.h"

namespace vorn::foldertest {

class FolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vtest::serverEnv();
        vtest::secretFolderTables(common.db);
        exec("insert into secret_folder_master(id, orgid, path) values(1, 'A', ?)", serverPath("SECRET_hr"));
        exec("insert into secret_folder_users(id, userid) values(1, 'u')");
        exec("replace into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_regdate) "
             "values('C1', '', 'u', '', 'Uma', now()), ('C1', '', 'v', '', 'Vic', now())");
    }

    void SetUp() override {
        savedServer_ = common.VornServerInfo.ServerInfo;
        savedNoEntry_ = common.noenrty;
        common.VornServerInfo.ServerInfo.SecretFolderSupport = true;
        common.VornServerInfo.ServerInfo.ShowHiddenFiles = false;
        auto rules = newNoEntry(10);
        rules->addTarget("exe", false);
        common.noenrty = rules;
        std::filesystem::remove_all(serverPath(""));
        std::filesystem::create_directories(serverPath(""));
        s.userID = "u";
        s.orgID = "A";
        s.corporationID = "C1";
        s.folderID = "F1";
        s.clientAddress = "127.0.0.1:5000";
        s.accessDuration = 600;
    }
    void TearDown() override {
        std::filesystem::remove_all(serverPath(""));
        common.VornServerInfo.ServerInfo = savedServer_;
        common.noenrty = savedNoEntry_;
    }

    // The client path and the server path of `name` in the case folder.
    static std::string clientPath(const std::string& name) { return vesk::JoinPath("/lst", name); }
    static std::string serverPath(const std::string& name) {
        return vesk::JoinPath(vtest::serverEnv().storageRoot, clientPath(name));
    }
    template <class... A>
    static void exec(const char* sql, const A&... args) {
        auto [res, err] = common.db.Exec(sql, args...);
        ASSERT_FALSE(err) << sql << ": " << err.text();
    }

    // Drives a transaction of type T as the connection handler does: the
    // request variables set in `t` travel in a frame to a fresh object, which
    // is processed, and its reply is decoded back into `t`'s response
    // variables. Answers what process answered.
    template <class T>
    bool drive(T& t) {
        t.setVars();
        packet request;
        request.code = "TEST";
        for (varBase* v : t.req) EXPECT_FALSE(v->lodge(request));
        std::string frame;
        writeFrame(request, frame);

        auto served = std::make_unique<T>();
        served->packet = *packetFromFrame(frame);
        served->init(s);
        served->setVars();
        served->setReq();
        const bool sent = served->process(s);
        std::string reply;
        writeFrame(served->setRes(), reply);
        std::optional<packet> back = packetFromFrame(reply);
        EXPECT_TRUE(back);
        for (varBase* v : t.res) v->withdraw(*back);
        return sent;
    }

    session s;
    config::server savedServer_;
    std::shared_ptr<noentry> savedNoEntry_;
};

}  // namespace vorn::foldertest
