/*
 * Exercises the name cache against database tables, often changing a table after the load to tell
 * an answer from memory from one fetched anew. The map is global, so it is emptied after each
 * test. Tests that look into it take its mutex in a scope that ends before the next lookup,
 * because getUserName locks the same non-recursive mutex.
 */
#include "vornserver/state/userNames.h"

#include <gtest/gtest.h>

#include <future>

#include "vornserver/state/lookups_testing.h"

namespace vorn {
namespace {

using vtest::sqlExec;

void addUser(const std::string& id, const std::string& name) {
    sqlExec("insert into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, ui_regdate) values('C1', "
            "'', ?, '', ?, now())",
            {id, name});
}

class UserNamesTest : public ::testing::Test {
protected:
    void SetUp() override { vtest::freshAdminTables(); }
    void TearDown() override {
        std::lock_guard lock(userNamesSync);
        userNames.clear();
    }
};

TEST_F(UserNamesTest, EmptyIDTakesNoLock) {
    std::lock_guard held(userNamesSync);
    // Runs on a second thread because this one already owns the mutex: a lookup that tried to lock
    // would hang in get().
    EXPECT_EQ(std::async(std::launch::async, [] { return getUserName(""); }).get(), "");
}

TEST_F(UserNamesTest, CachedAtStartAndAnsweredFromMemory) {
    addUser("alice", "Alice Kim");
    addUser("bob", "Bob Lee");
    loadUserNames();
    {
        std::lock_guard lock(userNamesSync);
        EXPECT_EQ(userNames, (std::map<std::string, std::string>{{"alice", "Alice Kim"}, {"bob", "Bob Lee"}}));
    }
    sqlExec("update user_info set ui_name = 'changed'");
    EXPECT_EQ(getUserName("alice"), "Alice Kim");
    EXPECT_EQ(getUserName("bob"), "Bob Lee");
}

TEST_F(UserNamesTest, UnknownIDIsAskedAgainNextTime) {
    loadUserNames();
    EXPECT_EQ(getUserName("ghost"), "(ghost)");
    {
        std::lock_guard lock(userNamesSync);
        EXPECT_EQ(userNames.count("ghost"), 0u);
    }
    addUser("ghost", "Casper");
    EXPECT_EQ(getUserName("ghost"), "Casper");
    sqlExec("delete from user_info");
    EXPECT_EQ(getUserName("ghost"), "Casper");  // now cached
}

TEST_F(UserNamesTest, EmptyStoredNameIsAskedAtEveryCall) {
    addUser("quiet", "");
    loadUserNames();
    // The load stored "" for this ID, so the entry is found but still queried, which is why the
    // update below shows at once.
    EXPECT_EQ(getUserName("quiet"), "");
    sqlExec("update user_info set ui_name = 'Quinn' where ui_userid = 'quiet'");
    EXPECT_EQ(getUserName("quiet"), "Quinn");
}

TEST_F(UserNamesTest, LoadReplacesTheCache) {
    {
        std::lock_guard lock(userNamesSync);
        userNames["stale"] = "Old";
    }
    addUser("fresh", "New");
    loadUserNames();
    // Taken only after the load, which locks the mutex itself.
    std::lock_guard lock(userNamesSync);
    EXPECT_EQ(userNames, (std::map<std::string, std::string>{{"fresh", "New"}}));
}

TEST_F(UserNamesTest, VaultModeReadsTheVaultUsersAndNeverAsks) {
    vtest::ScopedVault vault(true, false);
    addUser("alice", "Alice Kim");  // not the vault's table
    sqlExec("insert into vault_user_master(login_id, name) values('v1', 'Vera'), ('v2', NULL)");
    loadUserNames();
    {
        std::lock_guard lock(userNamesSync);
        EXPECT_EQ(userNames, (std::map<std::string, std::string>{{"v1", "Vera"}}));  // the NULL name is left out
    }
    EXPECT_EQ(getUserName("v1"), "Vera");
    EXPECT_EQ(getUserName("v2"), "");
    // Outside vault mode this miss would find the user_info row and give "Alice Kim"; the empty
    // answer shows that table was not asked.
    EXPECT_EQ(getUserName("alice"), "");
}

}  // namespace
}  // namespace vorn
