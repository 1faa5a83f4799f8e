#include "vornserver/attributes/trGetSizeInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/folderFlipper.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The used size that G102 answers for `dir`.
int64_t usedSize(vtest::WireClient& c, const std::string& dir) {
    vtest::WireWriter w;
    w.text(dir);
    vtest::WireReader in = c.call("G102", w).reader();
    EXPECT_TRUE(in.boolean());
    EXPECT_EQ(in.text(), "success");
    (void)in.int64();  // free
    (void)in.int64();  // total
    return in.int64();
}

// The real program measures a folder that a client asked the size of on its
// own workers: the first answer is what was stored (nothing yet), a later one
// the measured size.
TEST(SizeInfoOnTheServer, AFolderAskedForIsMeasuredByAWorker) {
    vtest::FakeBin bin;  // first on the program's PATH too
    bin.program("du", "");
    bin.hook("du", R"(printf '21\t%s\n' "$1"; pwd -P >> "$dir/du.where"; exit 0)");
    vtest::RealServer server;
    server.set("server", "update_folder_size_pool_size", "2");
    server.start();
    vtest::AdminTables admin(vesk::xsql::DB(vtest::openTestPool()));
    admin.addUser(vtest::serverUser("size-kim", "pw"));
    const fs::path folder = server.storageRoot() / "Team size";
    fs::create_directories(folder);

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "size-kim", "pw");
    EXPECT_EQ(usedSize(c, "/Team size"), 0) << server.log();
    ASSERT_TRUE(server.waitForLog("Finished scrutinize size of the folder '" + folder.string() + "'")) << server.log();
    EXPECT_EQ(usedSize(c, "/Team size"), 21 * 1024) << server.log();
    // Other folders (those the login measures) may be measured meanwhile;
    // this one was measured once, by the request, in the folder it judged.
    size_t measured = 0;
    for (const auto& call : bin.calls("du")) {
        if (call.args == std::vector<std::string>{".", "--max-depth=0"}) ++measured;
    }
    EXPECT_EQ(measured, 1u) << server.log();
    std::ifstream where(bin.dir() / "du.where");
    size_t inFolder = 0;
    for (std::string line; std::getline(where, line);) inFolder += line == fs::canonical(folder).string();
    EXPECT_EQ(inFolder, 1u) << server.log();
}

// The size answered for a file is the one of the file judged: a folder on its
// path that keeps turning into a link to a secret folder never lends its
// file's size to the answer.
TEST(SizeInfo, AFlippingFolderNeverLeadsTheAnswerToTheSecretFile) {
    const std::string root = vtest::serverEnv().storageRoot;
    const std::string base = "/size_flip_" + std::to_string(::getpid());
    const std::string mid = root + base + "/probe/mid", flip = root + base + "/probe/flip";
    vtest::secretFolderTables(common.db);
    fs::create_directories(root + base + "/dept/SECRET_hr");
    fs::create_directories(mid + "/SECRET_hr");
    vtest::writeFile(root + base + "/dept/SECRET_hr/pay.txt", std::string(4096, 's'));
    vtest::writeFile(mid + "/SECRET_hr/pay.txt", "own");
    fs::create_directory_symlink("../dept", flip);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                                root + base + "/dept/SECRET_hr")
                     .err);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'other')").err);
    session s;
    s.userID = "kim";
    s.orgID = "O1";
    s.logined = true;
    const std::string path = base + "/probe/mid/SECRET_hr/pay.txt";

    vtest::FolderFlipper flipper(mid, flip);
    flipper.start();
    int answeredOwn = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        trGetSizeInfo t;
        ASSERT_TRUE(vtest::runTr(t, s, "G102", {vtest::text(path)}));
        if (!t.result.get()) continue;  // refused where the path led into the secret folder
        EXPECT_EQ(t.usedSizeLow.v, 3);
        answeredOwn += t.usedSizeLow.v == 3;
    }
    flipper.stop();
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(answeredOwn, 0);  // the control: the user's own file is answered while it is his
    vtest::secretFolderTables(common.db);
    fs::remove_all(root + base);
}

}  // namespace
}  // namespace vorn
