#include "vornserver/attributes/trGetSizeInfo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/realServer.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireLogin.h"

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
    bin.hook("du", R"(printf '21\t%s\n' "$1"; exit 0)");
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
    // this one was measured once, by the request.
    size_t measured = 0;
    for (const auto& call : bin.calls("du")) {
        if (call.args == std::vector<std::string>{folder.string(), "--max-depth=0"}) ++measured;
    }
    EXPECT_EQ(measured, 1u) << server.log();
}

}  // namespace
}  // namespace vorn
