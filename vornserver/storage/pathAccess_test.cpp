#include "vornserver/storage/pathAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/schema/tables.h"
#include "vornserver/storage/freeze.h"
#include "vesk/database/mysqlx.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

template <class... A>
void exec(const char* sql, const A&... args) {
    auto [res, err] = common.db.Exec(sql, args...);
    ASSERT_FALSE(err) << sql << ": " << err.text();
}

// A storage with a secret folder of organisation O1 that only "other" may
// enter, a link to its parent, a frozen folder, and files another user holds
// or has locked; the edition mode on, so that freezes count.
class PathAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        saved_ = common.VornServerInfo;
        auto& server = common.VornServerInfo.ServerInfo;
        root = vtest::serverEnv().storageRoot + "/pa";
        fs::remove_all(root);
        server.ServicePath = root;
        server.SecretFolderSupport = true;
        server.KelmWendalMode = true;
        common.VornServerInfo.KelmWendal.NativeWORM = false;

        for (const char* f : {"u/plain.txt", "u/held.txt", "u/locked.txt", "dept/memo.txt", "dept/SECRET_hr/pay.txt",
                              "dept/SECRET_hr/.trash/old", "ice/f.txt", "probe/own.txt"}) {
            fs::create_directories(fs::path(root + "/" + f).parent_path());
            vtest::writeFile(root + "/" + f, "x");
        }
        fs::create_directory_symlink("../dept", root + "/probe/dlink");

        vtest::secretFolderTables(common.db);
        exec("delete from secret_folder_master");
        exec("delete from secret_folder_users");
        exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", root + "/dept/SECRET_hr");
        exec("insert into secret_folder_users(id, userid) values(1, 'other')");
        for (const TableDefinition* t : {&tables::frozenFolder, &tables::antiFreezeFolder, &tables::freezeHistory}) {
            auto [created, err] = vesk::mysqlx::CheckExistsTable(common.db, t->name, t->definitions);
            ASSERT_FALSE(err) << err.text();
        }
        exec("delete from frozen_folder");
        ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/ice", "admin"));

        heldBy_ = reserveFileHandle();
        ASSERT_TRUE(reserveWriteHoldFile(heldBy_, "other", root + "/u/held.txt"));
        ASSERT_EQ(lockFile(root + "/u/locked.txt", "other", "s-other", false), 1);
    }
    void TearDown() override {
        releaseHoldFile(heldBy_);
        (void)unlockFileForcely(root + "/u/locked.txt");
        exec("delete from frozen_folder");
        common.VornServerInfo = saved_;
    }

    // The entry `target` names, held as itself where its walk found it.
    vesk::HeldPath held(const std::string& target) {
        auto confined = vesk::ConfineAndResolveFull(root, target, true);
        EXPECT_FALSE(confined.err) << target;
        auto entry = vesk::HoldJudged(root, confined.value, confined.value.entry);
        EXPECT_FALSE(entry.err) << target;
        return std::move(entry.value);
    }

    // The link `link` (below the root) moved away and a plain folder put in
    // its place, holding a file `name`.
    void plainInstead(const std::string& link, const std::string& name) {
        fs::rename(root + link, root + link + ".away");
        fs::create_directory(root + link);
        vtest::writeFile(root + link + "/" + name, "x");
    }

    std::string root;

private:
    decltype(common.VornServerInfo) saved_;
    int64_t heldBy_ = 0;
};

TEST_F(PathAccessTest, EveryKindOfPathForEveryUse) {
    using R = pathRefusal;
    const R none = R::none, inacc = R::inaccessible;
    struct Case {
        const char* what;
        const char* user;
        const char* path;
        // read, write, read tree, write tree, remove
        std::vector<R> want;
    };
    const Case cases[] = {
        {"plain", "probe", "/u/plain.txt", {none, none, none, none, none}},
        {"secret, not admitted", "probe", "/dept/SECRET_hr/pay.txt", {inacc, inacc, inacc, inacc, inacc}},
        {"secret, admitted", "other", "/dept/SECRET_hr/pay.txt", {none, none, none, none, R::secret}},
        {"through a link to the secret folder's parent", "probe", "/probe/dlink/SECRET_hr/pay.txt",
         {inacc, inacc, inacc, inacc, inacc}},
        {"a folder holding the secret folder", "probe", "/dept", {none, none, inacc, inacc, inacc}},
        {"the same folder, admitted", "other", "/dept", {none, none, none, none, none}},
        {"a link to that folder (removed as a link)", "probe", "/probe/dlink", {none, none, inacc, inacc, none}},
        {"frozen", "probe", "/ice/f.txt", {none, R::frozen, none, R::frozen, R::frozen}},
        {"a new name in a frozen folder", "probe", "/ice/new.txt", {none, R::frozen, none, R::frozen, R::frozen}},
        {"held by another user", "probe", "/u/held.txt", {none, R::held, none, R::held, R::held}},
        {"held, by its holder", "other", "/u/held.txt", {none, none, none, none, none}},
        {"locked by another user", "probe", "/u/locked.txt", {none, R::locked, none, R::locked, R::locked}},
        {"a folder holding a held and a locked file", "probe", "/u", {none, R::held, none, R::held, R::held}},
        {"a secret folder's trash, outsider", "probe", "/dept/SECRET_hr/.trash/old",
         {inacc, inacc, inacc, inacc, inacc}},
        {"a secret folder's trash, admitted", "other", "/dept/SECRET_hr/.trash/old",
         {none, none, none, none, R::secret}},
    };
    const pathUse uses[] = {pathUse::read, pathUse::write, pathUse::readTree, pathUse::writeTree, pathUse::remove};
    for (const Case& c : cases) {
        for (size_t i = 0; i < std::size(uses); ++i) {
            EXPECT_EQ(judgePath({"O1", c.user}, root + c.path, uses[i]), c.want[i]) << c.what << ", use " << i;
        }
    }
}

TEST_F(PathAccessTest, TheNativeWormStoreKeepsWhatIsWritten) {
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    EXPECT_EQ(judgePath({"O1", "probe"}, root + "/u/plain.txt", pathUse::read), pathRefusal::none);
    EXPECT_EQ(judgePath({"O1", "probe"}, root + "/u/plain.txt", pathUse::write), pathRefusal::worm);
    EXPECT_EQ(judgePath({"O1", "probe"}, root + "/u/new.txt", pathUse::write), pathRefusal::none);
    EXPECT_EQ(judgePath({"O1", "probe"}, root + "/u/plain.txt", pathUse::remove), pathRefusal::worm);
    EXPECT_EQ(refusalText(pathRefusal::worm, root + "/u/plain.txt"),
              "Can't reopen the file as a read-write mode in Native WORM mode");
}

// A removal judged on the form its route holds: a folder on the named path
// turned into a plain folder after the hold leads a fresh look somewhere
// harmless, but what is removed still lies in the secret folder.
TEST_F(PathAccessTest, ARemovalIsJudgedWhereTheHeldEntryLies) {
    fs::create_directories(root + "/t/.trash");
    fs::create_directory_symlink("../../dept/SECRET_hr/.trash", root + "/t/.trash/in");
    fs::create_directory_symlink("../../dept/SECRET_hr", root + "/t/.trash/slink");
    vtest::writeFile(root + "/t/.trash/mine", "x");
    const std::string target = root + "/t/.trash/in/old";
    const vesk::HeldPath secret = held(target);
    ASSERT_EQ(secret.real, root + "/dept/SECRET_hr/.trash/old");
    EXPECT_EQ(judgePath({"O1", "other"}, target, pathUse::remove, secret.real), pathRefusal::secret);

    plainInstead("/t/.trash/in", "old");
    EXPECT_EQ(judgePath({"O1", "other"}, target, pathUse::remove, secret.real), pathRefusal::secret);
    EXPECT_EQ(judgePath({"O1", "probe"}, target, pathUse::remove, secret.real), pathRefusal::inaccessible);

    // The control: the user's own item, and a link taken as itself.
    const vesk::HeldPath mine = held(root + "/t/.trash/mine");
    EXPECT_EQ(judgePath({"O1", "other"}, root + "/t/.trash/mine", pathUse::remove, mine.real), pathRefusal::none);
    const vesk::HeldPath link = held(root + "/t/.trash/slink");
    EXPECT_EQ(link.real, root + "/t/.trash/slink");
    EXPECT_EQ(judgePath({"O1", "other"}, root + "/t/.trash/slink", pathUse::remove, link.real), pathRefusal::none);
}

// The same for a frozen folder, for a removal and a write: the held entry
// lies in it whatever the named path leads to by the time of the judgement.
TEST_F(PathAccessTest, AChangeIsJudgedFrozenWhereTheHeldEntryLies) {
    fs::create_directories(root + "/t/.trash");
    fs::create_directory_symlink("../../ice", root + "/t/.trash/in");
    const std::string target = root + "/t/.trash/in/f.txt";
    const vesk::HeldPath frozen = held(target);
    ASSERT_EQ(frozen.real, root + "/ice/f.txt");
    EXPECT_EQ(judgePath({"O1", "probe"}, target, pathUse::remove, frozen.real), pathRefusal::frozen);

    plainInstead("/t/.trash/in", "f.txt");
    // A write of the file held is judged where it lies as well.
    for (const pathUse use : {pathUse::remove, pathUse::write, pathUse::writeTree}) {
        EXPECT_EQ(judgePath({"O1", "probe"}, target, use, frozen.real), pathRefusal::frozen) << int(use);
        // The control: the same name where it lies now is not frozen.
        EXPECT_EQ(judgePath({"O1", "probe"}, target, use, held(target).real), pathRefusal::none) << int(use);
    }
}

TEST_F(PathAccessTest, AFoldersFilesLeaveOutWhatTheUserMayNotAccess) {
    const auto files = [&](const char* user, const std::string& folder) {
        std::vector<std::string> seen;
        forEachAccessibleFile({"O1", user}, folder,
                              [&](const std::string& f) { seen.push_back(f.substr(root.size())); });
        return seen;
    };
    EXPECT_EQ(files("probe", root + "/dept"), (std::vector<std::string>{"/dept/memo.txt"}));
    EXPECT_EQ(files("other", root + "/dept"),
              (std::vector<std::string>{"/dept/SECRET_hr/.trash/old", "/dept/SECRET_hr/pay.txt", "/dept/memo.txt"}));
    // Through the link the secret folder is left out all the same.
    EXPECT_EQ(files("probe", root + "/probe/dlink"), (std::vector<std::string>{"/probe/dlink/memo.txt"}));
}

}  // namespace
}  // namespace vorn
