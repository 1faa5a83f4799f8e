#pragma once
// Tests of the metadata transactions: the server's environment with empty
// shared state, a folder of the case's own under the storage root, a logged-in
// session of user "u1" with a registered client session, and a runner that
// drives one transaction the way the connection handler does (variables,
// process) without the wire.

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/folderFlipper.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/state_testing.h"
#include "vornserver/state/userNames.h"

namespace vtest {

class MetaTest : public StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        root = serverEnv().storageRoot;
        savedConf = vorn::common.VornServerInfo;
        {
            std::lock_guard held(vorn::userNamesSync);
            vorn::userNames["u1"] = "Una";
            vorn::userNames["u2"] = "Dov";
        }
        // Plain rules unless a case asks for a mode.
        auto& server = vorn::common.VornServerInfo.ServerInfo;
        server.ManualLockMode = false;
        server.ManualAccessMode = false;
        server.SecretFolderSupport = false;
        meta = std::filesystem::path(root) / "meta";
        std::filesystem::remove_all(meta);
        std::filesystem::create_directories(meta);
        s = login("u1");
        other = login("u2");
    }
    void TearDown() override {
        std::filesystem::remove_all(meta);
        vorn::common.VornServerInfo = savedConf;
    }

    // A session of `user` with a client session registered for it.
    std::unique_ptr<vorn::session> login(const std::string& user) {
        auto out = std::make_unique<vorn::session>();
        out->userID = user;
        out->orgID = "O1";
        out->logined = true;
        out->sessionID = vorn::registerClientSession(user, "127.0.0.1", "mac-" + user, "pc-" + user);
        return out;
    }

    // A file under the case's folder in the storage; returns its client path
    // ("/meta/<rel>").
    std::string file(const std::string& rel, const std::string& content = "x") {
        const std::filesystem::path path = meta / rel;
        std::filesystem::create_directories(path.parent_path());
        writeFile(path, content);
        return "/meta/" + rel;
    }
    std::string full(const std::string& clientPath) const { return root + clientPath; }

    // Runs a transaction of type T for `who`: `fill` sets its request fields.
    template <class T>
    std::unique_ptr<T> run(vorn::session& who, const std::function<void(T&)>& fill = {}) {
        auto t = std::make_unique<T>();
        t->setVars();
        if (fill) fill(*t);
        EXPECT_TRUE(t->process(who));
        return t;
    }

    template <class... A>
    std::vector<std::string> rows(const std::string& sql, const A&... args) {
        return sortedRows(sql, args...);
    }

    std::string root;
    std::filesystem::path meta;  // the case's folder in the storage
    vorn::config::vornServer savedConf;
    std::unique_ptr<vorn::session> s;
    std::unique_ptr<vorn::session> other;
};

// The secret-folder tables of the administration, emptied; one folder
// registered with its allowed users.
inline void registerSecretFolder(const std::string& orgID, const std::string& folder,
                                 const std::vector<std::string>& users) {
    secretFolderTables(vorn::common.db);
    ASSERT_FALSE(
        vorn::common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, ?, ?)", orgID, folder).err);
    for (const std::string& user : users) {
        ASSERT_FALSE(vorn::common.db.Exec("insert into secret_folder_users(id, userid) values(1, ?)", user).err);
    }
    vorn::common.VornServerInfo.ServerInfo.SecretFolderSupport = true;
}

// The scene of a test that flips a folder while a request walks it: in the
// case's folder `meta`, the secret folder dept/SECRET_hr with pay.xls in it
// (only "u2" let in), the user's own folder `own` with own.txt in it, and
// `link` leading to the secret folder, for a FolderFlipper to swap with `own`;
// with `closed`, also that secret folder with plan.txt in it, no user let in.
inline void secretFlipScene(const std::filesystem::path& meta, const std::string& own, const std::string& link,
                            const std::string& closed = "") {
    namespace fs = std::filesystem;
    fs::create_directories(meta / "dept/SECRET_hr");
    writeFile(meta / "dept/SECRET_hr/pay.xls", "x");
    fs::create_directories(meta / own);
    writeFile(meta / own / "own.txt", "x");
    fs::create_directory_symlink(fs::relative(meta / "dept/SECRET_hr", (meta / link).parent_path()), meta / link);
    registerSecretFolder("O1", (meta / "dept/SECRET_hr").string(), {"u2"});
    if (closed.empty()) return;
    fs::create_directories(meta / closed);
    writeFile(meta / closed / "plan.txt", "x");
    ASSERT_FALSE(vorn::common.db
                     .Exec("insert into secret_folder_master(id, orgid, path) values(2, 'O1', ?)",
                           (meta / closed).string())
                     .err);
}

// Runs `round` 200 times while `flipper` swaps its entries, up to the first
// failure, and checks that it swapped more often than that.
inline void flipRounds(FolderFlipper& flipper, const std::function<void()>& round) {
    flipper.start();
    for (int n = 0; n < 200 && !::testing::Test::HasFailure(); ++n) {
        SCOPED_TRACE(n);
        round();
    }
    flipper.stop();
    EXPECT_GT(flipper.swaps(), 200);
}

}  // namespace vtest
