/*
 * Registers a fixed set of secret folders and their users once for the suite, then asks
 * isAccessiblePathEx and isSecretFolderEx about paths listed in tables of cases. The two look up
 * the same folders but differ in the rest: access depends on the user and the innermost registered
 * folder, secrecy on whether one of the folders is registered. The later tests turn the support
 * off or break the database to pin the answers given without a look-up and after a failed one. The
 * switch and the database handle are shared through `common`, so the fixture saves and restores
 * both around each test.
 */
#include "vornserver/storage/secretFolder.h"

#include <gtest/gtest.h>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

// The administration component's tables, as it makes them: paths and user IDs
// collate without regard to case.
class SecretFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vtest::serverEnv();
        vtest::secretFolderTables(common.db);
        struct Folder {
            int64_t id;
            const char* path;
            std::vector<const char*> users;
        };
        // The ids tie users to folders. The odd rows each serve one rule: a user listed twice
        // counts 2 where exactly 1 is needed, "MYSECRET_x" lacks the "/" before the mark, SECRET_y
        // is registered while its parent SECRET_z is not, one path ends in a space, and one has
        // the id 0 that the look-up skips.
        const Folder folders[] = {
            {1, "/s/corp/SECRET_hr", {"u"}},
            {2, "/s/SECRET_a", {"u", "w"}},
            {3, "/s/SECRET_a/SECRET_b", {"u"}},
            {4, "/s/SECRET_c", {"x"}},
            {5, "/s/corp/SECRET_dup", {"d", "d"}},
            {6, "/s/corp/MYSECRET_x", {}},
            {7, "/s/SECRET_z/SECRET_y", {"u"}},
            {8, "/s/SECRET_sp ", {}},
            {0, "/s/SECRET_zero", {}},
        };
        for (const Folder& f : folders) {
            // All folders belong to organisation A, so B has none and the same paths are open to
            // it.
            exec("insert into secret_folder_master(id, orgid, path) values(?, 'A', ?)", f.id, f.path);
            for (const char* u : f.users) exec("insert into secret_folder_users(id, userid) values(?, ?)", f.id, u);
        }
    }

    void SetUp() override {
        saved_ = common.VornServerInfo.ServerInfo.SecretFolderSupport;
        savedDB_ = common.db;
        // With the support off both functions answer before reading a row, and the tables of cases
        // would test nothing.
        common.VornServerInfo.ServerInfo.SecretFolderSupport = true;
    }
    // Runs even after a failed assertion, so a dead handle set by one test does not reach the
    // next.
    void TearDown() override {
        common.VornServerInfo.ServerInfo.SecretFolderSupport = saved_;
        common.db = savedDB_;
    }

    // Static because SetUpTestSuite calls it. A failed ASSERT leaves this function only; the
    // caller carries on.
    template <class... A>
    static void exec(const char* sql, const A&... args) {
        auto [res, err] = common.db.Exec(sql, args...);
        ASSERT_FALSE(err) << sql << ": " << err.text();
    }

    bool saved_ = false;
    // The working handle; a test that swaps it out can also take it back midway.
    vesk::xsql::DB savedDB_;
};

TEST_F(SecretFolderTest, WhoMayTouchAPath) {
    struct Case {
        const char* org;
        const char* user;
        const char* path;
        bool accessible;
    };
    // For w and "/s/SECRET_a/SECRET_b/f" the search starts at SECRET_b (id 3), which lists only u:
    // the count is 0 and w is refused, although SECRET_a lists w. The last case is open because
    // SECRET_y is registered below SECRET_z, not SECRET_q: the whole path is compared, not the
    // folder's name.
    const Case cases[] = {
        {"A", "u", "/s/corp/SECRET_hr", true},
        {"A", "u", "/s/corp/SECRET_hr/pay/a.xls", true},
        {"A", "v", "/s/corp/SECRET_hr", false},
        {"A", "v", "/s/corp/SECRET_hr/pay/a.xls", false},
        {"B", "v", "/s/corp/SECRET_hr", true},  // no such folder for that organisation
        {"B", "v", "/s/corp/SECRET_hr/pay/a.xls", true},
        {"A", "v", "/s/corp/SECRET_x", true},  // not registered
        {"A", "v", "/s/corp/hr", true},
        {"A", "v", "/s/corp/MYSECRET_x/f", true},  // no "/" before the mark
        {"A", "d", "/s/corp/SECRET_dup", false},   // listed twice
        {"A", "v", "/s/corp/SECRET_HR/pay", true},  // another letter case is another folder
        {"A", "v", "/s/SECRET_sp/f", true},         // trailing spaces count
        {"A", "v", "/s/SECRET_zero/f", true},       // id 0: not registered
        // Nested folders: the innermost registered one decides.
        {"A", "u", "/s/SECRET_a/SECRET_b/f", true},
        {"A", "w", "/s/SECRET_a/SECRET_b/f", false},
        {"A", "w", "/s/SECRET_a/f", true},
        {"A", "x", "/s/SECRET_c/SECRET_d/f", true},   // an unregistered inner folder leaves it to the outer one
        {"A", "u", "/s/SECRET_c/SECRET_d/f", false},  // ... which does not list u
        {"A", "v", "/s/SECRET_q/SECRET_y/f", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAccessiblePathEx(c.org, c.user, c.path), c.accessible) << c.org << " " << c.user << " " << c.path;
    }
}

TEST_F(SecretFolderTest, WhatIsASecretFolder) {
    struct Case {
        const char* org;
        const char* path;
        bool secret;
    };
    // The name runs up to the next "/", so "SECRET_hr_old" is not taken for "SECRET_hr".
    // "/s/SECRET_z/f" is not secret, since a registered folder beside it does not count.
    const Case cases[] = {
        {"A", "/s/corp/SECRET_hr", true},
        {"A", "/s/corp/SECRET_hr/pay/a.xls", true},
        {"A", "/s/corp/SECRET_x", false},
        {"A", "/s/corp/hr", false},
        {"A", "/s/corp/MYSECRET_x", false},
        {"B", "/s/corp/SECRET_hr", false},
        {"A", "/s/corp/SECRET_HR", false},
        {"A", "/s/corp/SECRET_hr_old", false},
        {"A", "/s/SECRET_sp", false},
        {"A", "/s/SECRET_zero", false},
        {"A", "/s/SECRET_a/SECRET_b/f", true},
        {"A", "/s/SECRET_c/SECRET_d/f", true},  // the outer one is registered
        {"A", "/s/SECRET_z/SECRET_y/f", true},  // the inner one is registered
        {"A", "/s/SECRET_z/f", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isSecretFolderEx(c.org, c.path), c.secret) << c.org << " " << c.path;
}

TEST_F(SecretFolderTest, SwitchedOffNothingIsAskedOfTheDatabase) {
    common.VornServerInfo.ServerInfo.SecretFolderSupport = false;
    common.db = vesk::xsql::DB();  // any statement would fail
    EXPECT_TRUE(isAccessiblePathEx("A", "v", "/s/corp/SECRET_hr/pay/a.xls"));
    EXPECT_FALSE(isSecretFolderEx("A", "/s/corp/SECRET_hr/pay/a.xls"));
}

TEST_F(SecretFolderTest, AFailedLookUpRefusesAndCountsAsSecret) {
    common.db = vesk::xsql::DB();
    EXPECT_FALSE(isAccessiblePathEx("A", "u", "/s/corp/SECRET_hr/pay/a.xls"));
    // SECRET_x is not registered, so a working database would answer false; the true comes from
    // the failure alone.
    EXPECT_TRUE(isSecretFolderEx("A", "/s/corp/SECRET_x/a.xls"));
    // Paths without a secret folder need no look-up.
    EXPECT_TRUE(isAccessiblePathEx("A", "u", "/s/corp/hr/a.xls"));
    EXPECT_FALSE(isSecretFolderEx("A", "/s/corp/hr/a.xls"));

    // Only the user count fails.
    common.db = savedDB_;
    exec("rename table secret_folder_users to secret_folder_users_away");
    // The folder is found as id 1, then counting its users fails, so even the listed u is refused.
    // isSecretFolderEx never reads the users' table and still finds the folder. Both answers are
    // kept and judged once the table is back.
    const bool accessible = isAccessiblePathEx("A", "u", "/s/corp/SECRET_hr/pay/a.xls");
    const bool secret = isSecretFolderEx("A", "/s/corp/SECRET_hr");
    exec("rename table secret_folder_users_away to secret_folder_users");
    EXPECT_FALSE(accessible);
    EXPECT_TRUE(secret);
}

}  // namespace
}  // namespace vorn
