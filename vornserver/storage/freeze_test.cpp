/*
 * Checks the hash forms on their own, then runs Freeze against a real database and folder tree
 * supplied by vtest::serverEnv. The fixture makes the three tables once, and empties them and
 * rebuilds its own folder before each test, so no test sees another's marks. Because a Freeze
 * object keeps its frozen answers, many steps build a new one to get a fresh answer, while the
 * cache tests keep one to show outdated answers. Stored results are read back with plain SQL
 * through `marks` and `history`, past the cache.
 */
#include "vornserver/storage/freeze.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/failure.h"
#include "vesk/database/mysqlx.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/protocol/session.h"
#include "vornserver/schema/tables.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string h(const char* text) { return std::to_string(stringHash(text)); }

TEST(FreezeForms, NormalFormsAndAncestorLists) {
    struct Case {
        std::string folder, normal, list;
    };
    // "/" and "" share the empty normal form, and their list holds "/" alone. Just one trailing
    // "/" is cut, so "/data/a//" keeps one and its list gains an entry for "/data/a/".
    const Case cases[] = {
        {"/", "", "(" + h("/") + ")"},
        {"", "", "(" + h("/") + ")"},
        {"/data/a", "/data/a", "(" + h("/") + "," + h("/data") + "," + h("/data/a") + ")"},
        {"/data/a/", "/data/a", "(" + h("/") + "," + h("/data") + "," + h("/data/a") + ")"},
        {"/data/a//", "/data/a/", "(" + h("/") + "," + h("/data") + "," + h("/data/a") + "," + h("/data/a/") + ")"},
        {"data", "data", "(" + h("/data") + ")"},
        {"data/b", "data/b", "(" + h("/data") + "," + h("/data/b") + ")"},
    };
    for (const Case& c : cases) {
        const folderKey key = folderHash(c.folder);
        EXPECT_EQ(key.normal, c.normal) << c.folder;
        EXPECT_EQ(key.hash, static_cast<int64_t>(stringHash(c.normal))) << c.folder;
        EXPECT_GE(key.hash, 0);
        EXPECT_EQ(convertToAtomList(key.normal), c.list) << c.folder;
    }
}

class FreezeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vtest::serverEnv();
        for (const TableDefinition* t : {&tables::frozenFolder, &tables::antiFreezeFolder, &tables::freezeHistory}) {
            auto [created, err] = vesk::mysqlx::CheckExistsTable(common.db, t->name, t->definitions);
            ASSERT_FALSE(err) << err.text();
        }
    }
    void SetUp() override {
        for (const char* table : {"frozen_folder", "anti_freeze_folder", "freeze_history"}) {
            ASSERT_FALSE(common.db.Exec(std::string("delete from ") + table).err);
        }
        root = vtest::serverEnv().storageRoot + "/fz";
        fs::remove_all(root);
        fs::create_directories(root);
    }

    // The folders of a mark table, in byte order.
    static std::vector<std::string> marks(const char* table) {
        // Byte order puts "A" (0x41) before "_" (0x5f) before "a" (0x61), which the expected lists
        // rely on.
        auto [rows, err] = common.db.Query(std::string("select folder from ") + table + " order by cast(folder as binary)");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> out;
        while (rows.Next()) out.push_back(rows.StringAt(0));
        return out;
    }
    // (action, folder, user) of every history row, in order.
    static std::vector<std::string> history() {
        // The age is worked out by the database, so its clock is compared with itself and the test
        // host's clock does not matter.
        auto [rows, err] = common.db.Query(
            "select action, folder, user_id, hash, abs(timestampdiff(second, performed_at, now())) < 60 "
            "from freeze_history order by id");
        EXPECT_FALSE(err) << err.text();
        std::vector<std::string> out;
        while (rows.Next()) {
            // Each row's hash is checked against its folder text here, so a test that reads the
            // history checks this too.
            EXPECT_EQ(rows.Int64At(3), static_cast<int64_t>(stringHash(rows.StringAt(1))));
            EXPECT_EQ(rows.Int64At(4), 1);
            out.push_back(std::to_string(rows.Int64At(0)) + " " + rows.StringAt(1) + " " + rows.StringAt(2));
        }
        return out;
    }
    // A fresh cache for every question.
    static bool frozen(const std::string& folder) { return Freeze(common.db).IsFrozenFolder(folder); }

    std::string root;
};

TEST_F(FreezeTest, FreezeCoversEverythingBelowAndNothingBeside) {
    Freeze f(common.db);
    ASSERT_FALSE(f.FreezeFolder(root + "/data/a/", "kim"));
    EXPECT_EQ(marks("frozen_folder"), (std::vector<std::string>{root + "/data/a"}));
    struct Case {
        std::string folder;
        bool frozen;
    };
    // Coverage reaches down, not up: "/data/a/b/c" has "/data/a" among its ancestors, "/data" does
    // not. "ab", "A" and "a_" are siblings with names close to "a" but hashes of their own.
    const Case cases[] = {
        {root + "/data/a", true},       {root + "/data/a/", true},  {root + "/data/a/b/c", true},
        {root + "/data/ab", false},     {root + "/data", false},    {root + "/data/A", false},
        {root + "/data/a_", false},     {root, false},
    };
    for (const Case& c : cases) EXPECT_EQ(frozen(c.folder), c.frozen) << c.folder;

    auto who = Freeze(common.db).WhoisFreezeFolder(root + "/data/a/b");
    ASSERT_FALSE(who.err) << who.err.text();
    EXPECT_EQ(who.value, "kim");
    // A new object has no cached answer, so the query runs and an unfrozen folder yields ""
    // without an error.
    auto nobody = Freeze(common.db).WhoisFreezeFolder(root + "/data/ab");
    ASSERT_FALSE(nobody.err);
    EXPECT_EQ(nobody.value, "");

    // Frozen already through the folder above: nothing changes.
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/data/a/b", "lee"));
    // The second call ends at the frozen check, before any write, so neither a row nor history is
    // added.
    EXPECT_EQ(marks("frozen_folder"), (std::vector<std::string>{root + "/data/a"}));
    EXPECT_EQ(history(), (std::vector<std::string>{"1 " + root + "/data/a kim"}));
}

TEST_F(FreezeTest, TheCacheAnswersUntilItIsEmptied) {
    Freeze f(common.db);
    // This question stores false in the map of `f`, and the user lookup that follows fails from
    // the map without a query.
    EXPECT_FALSE(f.IsFrozenFolder(root + "/q"));
    auto who = f.WhoisFreezeFolder(root + "/q");
    EXPECT_EQ(who.err.text(), "The folder does not frozen");
    // Another object writes the freeze, which `f` cannot notice: it keeps answering false until
    // resetFolders.
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/q", "kim"));
    EXPECT_FALSE(f.IsFrozenFolder(root + "/q"));
    f.resetFolders();
    EXPECT_TRUE(f.IsFrozenFolder(root + "/q"));
    EXPECT_EQ(f.WhoisFreezeFolder(root + "/q").value, "kim");
}

TEST_F(FreezeTest, AFreezeReplacesTheFreezesBelowByExactText) {
    Freeze f(common.db);
    // Seven calls leave six rows, because "/data/a/b/c" is already covered by "/data/a/b".
    for (const char* below : {"/data/a/b", "/data/a/b/c", "/data/ab/x", "/data/A/x", "/data/a_/x", "/data/x%/y",
                              "/data/xy/z"}) {
        ASSERT_FALSE(f.FreezeFolder(root + below, "lee")) << below;
    }
    // Just "/data/a/b" and "/data/x%/y" lie below the two new freezes. Used as a LIKE pattern,
    // "x%" would also take "xy/z", and a caseless comparison would also take "A/x".
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/data/a", "kim"));
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/data/x%", "kim"));
    EXPECT_EQ(marks("frozen_folder"),
              (std::vector<std::string>{root + "/data/A/x", root + "/data/a", root + "/data/a_/x",
                                        root + "/data/ab/x", root + "/data/x%", root + "/data/xy/z"}));
}

TEST_F(FreezeTest, AFailedFreezeKeepsTheFreezesBelow) {
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/t/u", "kim"));
    // user_id holds 50 characters: the insert fails after the delete.
    vesk::Error err = Freeze(common.db).FreezeFolder(root + "/t", std::string(60, 'k'));
    // The error has to roll back the delete of "/t/u" made in the same transaction. History is
    // written after the commit, so the failed attempt has no row either.
    EXPECT_TRUE(err);
    EXPECT_EQ(marks("frozen_folder"), (std::vector<std::string>{root + "/t/u"}));
    EXPECT_EQ(history(), (std::vector<std::string>{"1 " + root + "/t/u kim"}));
}

TEST_F(FreezeTest, MeltRemovesTheFreezeAndTheFreezesBelow) {
    Freeze f(common.db);
    ASSERT_FALSE(f.FreezeFolder(root + "/m/a/b", "lee"));
    ASSERT_FALSE(f.FreezeFolder(root + "/m/a_/b", "lee"));
    ASSERT_FALSE(f.FreezeFolder(root + "/m/A/b", "lee"));
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/m/a", "kim"));
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/m/a/b/c/d", "lee"));  // already frozen through /m/a

    // Frozen only through the folder above: refused, nothing changes.
    EXPECT_EQ(Freeze(common.db).MeltFolder(root + "/m/a/b", "kim").text(), "The folder is not exactly the frozen folder");
    // Not frozen: nothing to do.
    EXPECT_FALSE(Freeze(common.db).MeltFolder(root + "/m/zz", "kim"));
    // FreezeFolder adds no row under a frozen folder, so the row below "/m/a" is put in by hand,
    // with the real hash that lookups use.
    ASSERT_FALSE(common.db.Exec("insert into frozen_folder(hash, user_id, since, folder) values(?, 'lee', now(), ?)",
                                static_cast<int64_t>(stringHash(root + "/m/a/b")), root + "/m/a/b")
                     .err);
    EXPECT_FALSE(Freeze(common.db).MeltFolder(root + "/m/a/", "kim"));
    EXPECT_EQ(marks("frozen_folder"), (std::vector<std::string>{root + "/m/A/b", root + "/m/a_/b"}));
    EXPECT_FALSE(frozen(root + "/m/a/b"));
    EXPECT_TRUE(frozen(root + "/m/a_/b/c"));
    const std::vector<std::string> h = history();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back(), "2 " + root + "/m/a kim");
}

TEST_F(FreezeTest, AntiFreezeForbidsFreezingAtAndBelow) {
    Freeze f(common.db);
    const std::string z = root + "/z/new";
    ASSERT_FALSE(f.SetAntiFreezeFolder(z + "/", "kim"));
    EXPECT_TRUE(fs::is_directory(z));  // made on disk
    ASSERT_FALSE(f.SetAntiFreezeFolder(z + "/in", "kim"));  // anti-freeze already through the folder above
    EXPECT_EQ(marks("anti_freeze_folder"), (std::vector<std::string>{z}));
    // The call returned before makeBeneathRoot, so no folder was made.
    EXPECT_FALSE(fs::exists(z + "/in"));

    EXPECT_TRUE(f.IsAntiFreezeFolder(z));
    EXPECT_TRUE(f.IsAntiFreezeFolder(z + "/in/deep"));
    EXPECT_FALSE(f.IsAntiFreezeFolder(root + "/z"));
    EXPECT_FALSE(f.IsAntiFreezeFolder(z + "er"));

    EXPECT_EQ(f.FreezeFolder(z + "/in", "kim").text(), "The folder is an anti freeze folder");
    EXPECT_EQ(f.FreezeFolder(z, "kim").text(), "The folder is an anti freeze folder");
    EXPECT_TRUE(marks("frozen_folder").empty());
    // The anti-freeze check looks upward from the folder being frozen, so a mark below "/z" does
    // not stop it, and the freeze then covers the marked folder as well.
    ASSERT_FALSE(Freeze(common.db).FreezeFolder(root + "/z", "kim"));  // the folder above may be frozen
    EXPECT_TRUE(frozen(z + "/in"));

    EXPECT_EQ(f.ResetAntiFreezeFolder(z + "/in", "kim").text(), "The folder is not exactly the anti freeze folder");
    EXPECT_FALSE(f.ResetAntiFreezeFolder(root + "/elsewhere", "kim"));
    ASSERT_FALSE(f.ResetAntiFreezeFolder(z + "/", "lee"));
    EXPECT_TRUE(marks("anti_freeze_folder").empty());
    // Eight changing calls leave three rows: refused calls and those with nothing to do are not
    // recorded.
    EXPECT_EQ(history(), (std::vector<std::string>{"3 " + z + " kim", "1 " + root + "/z kim", "4 " + z + " lee"}));
}

// The folder is made beneath the storage root only: a link on its way is not
// followed, so nothing is made where it leads.
TEST_F(FreezeTest, AnAntiFreezeFolderIsNeverMadeThroughALink) {
    vtest::TempDir outside;
    fs::create_directory_symlink(outside.path(), root + "/out");
    fs::create_directories(root + "/in");
    fs::create_symlink(root + "/in", root + "/inlink");
    Freeze f(common.db);
    // The call succeeds although nothing is made: makeBeneathRoot ignores the refusal and the mark
    // is stored.
    ASSERT_FALSE(f.SetAntiFreezeFolder(root + "/out/made/deep", "kim"));
    EXPECT_FALSE(fs::exists(outside.path() / "made"));
    // A link that stays inside the storage root is refused as well.
    ASSERT_FALSE(f.SetAntiFreezeFolder(root + "/inlink/made", "kim"));
    EXPECT_FALSE(fs::exists(root + "/in/made"));
    // A path with no link gets its missing parents made, so the two refusals above come from the
    // links.
    ASSERT_FALSE(f.SetAntiFreezeFolder(root + "/plain/made", "kim"));
    EXPECT_TRUE(fs::is_directory(root + "/plain/made"));
}

TEST_F(FreezeTest, AnAntiFreezeMarkReplacesTheMarksBelowAndLeavesAFreeze) {
    Freeze f(common.db);
    // The freeze comes first to show that SetAntiFreezeFolder neither refuses a frozen folder nor
    // lifts its freeze.
    ASSERT_FALSE(f.FreezeFolder(root + "/y", "kim"));
    for (const char* below : {"/y/a/b", "/y/a_/b", "/y/A/b"}) ASSERT_FALSE(f.SetAntiFreezeFolder(root + below, "lee"));
    ASSERT_FALSE(f.SetAntiFreezeFolder(root + "/y/a", "lee"));
    EXPECT_EQ(marks("anti_freeze_folder"),
              (std::vector<std::string>{root + "/y/A/b", root + "/y/a", root + "/y/a_/b"}));
    EXPECT_TRUE(frozen(root + "/y/a"));
}

TEST_F(FreezeTest, AFileIsJudgedByItsFolder) {
    Freeze f(common.db);
    // Just "dir" is made on disk: FreezeFolder stores a mark without making the folder, so
    // "/k/gone" is frozen with nothing there.
    fs::create_directories(root + "/k/dir");
    ASSERT_FALSE(f.FreezeFolder(root + "/k/dir", "kim"));
    ASSERT_FALSE(f.FreezeFolder(root + "/k/gone", "kim"));
    ASSERT_FALSE(f.FreezeFolder(root + "/f", "kim"));
    struct Case {
        std::string path;
        bool frozen;
    };
    const Case cases[] = {
        {root + "/k/dir", true},        // an existing folder is judged itself
        {root + "/k/gone", false},      // nothing there: judged by its folder /k
        {root + "/k/gone/x.txt", true},
        {root + "/f/a.txt", true},
        {root + "/k/x.txt", false},
        {"x.txt", false},  // no "/": the folder "" whose list is "/" alone
    };
    for (const Case& c : cases) EXPECT_EQ(Freeze(common.db).IsFrozenFile(c.path), c.frozen) << c.path;
}

TEST_F(FreezeTest, AFailingQueryIsRaised) {
    // Queries on a default-constructed DB fail, and checkErr turns that into a throw.
    Freeze f{vesk::xsql::DB()};
    EXPECT_THROW(f.IsFrozenFolder(root + "/a"), vesk::Failure);
    EXPECT_THROW(f.IsAntiFreezeFolder(root + "/a"), vesk::Failure);
    // A failed lookup is not cached. Had the first call stored false for this folder, this one
    // would return an error instead of throwing.
    EXPECT_THROW((void)f.WhoisFreezeFolder(root + "/a"), vesk::Failure);
    // The first check of each writer throws, so callers must expect a thrown failure besides a
    // returned Error.
    EXPECT_THROW((void)f.FreezeFolder(root + "/a", "kim"), vesk::Failure);
    EXPECT_THROW((void)f.MeltFolder(root + "/a", "kim"), vesk::Failure);
    EXPECT_THROW((void)f.SetAntiFreezeFolder(root + "/a", "kim"), vesk::Failure);
}

TEST_F(FreezeTest, ResetFreezesEmptiesEverySessionsCache) {
    session one, two, plain;
    // Init gives a session its Freeze in this mode only. The global switch is restored before the
    // first assertion, because a failed ASSERT leaves the test at once and would carry the changed
    // mode into later tests.
    const bool savedMode = common.VornServerInfo.ServerInfo.KelmWendalMode;
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    one.Init("127.0.0.1:10080", "127.0.0.1:5001");
    two.Init("127.0.0.1:10080", "127.0.0.1:5002");
    common.VornServerInfo.ServerInfo.KelmWendalMode = false;
    plain.Init("127.0.0.1:10080", "127.0.0.1:5003");
    common.VornServerInfo.ServerInfo.KelmWendalMode = savedMode;
    ASSERT_TRUE(one.freeze);
    ASSERT_TRUE(two.freeze);
    EXPECT_FALSE(plain.freeze);

    // Fills the map of `two` with false, so the freeze made through `one` is not seen there before
    // resetFreezes.
    EXPECT_FALSE(two.freeze->IsFrozenFolder(root + "/r"));
    ASSERT_FALSE(one.freeze->FreezeFolder(root + "/r", "kim"));
    EXPECT_FALSE(two.freeze->IsFrozenFolder(root + "/r"));
    resetFreezes();
    EXPECT_TRUE(two.freeze->IsFrozenFolder(root + "/r"));
    // `one` held an outdated false as well, cached by the check inside FreezeFolder, so its own
    // map has to be emptied too.
    EXPECT_TRUE(one.freeze->IsFrozenFolder(root + "/r"));
    one.Release();
    two.Release();
    plain.Release();
}

}  // namespace
}  // namespace vorn
