// Extended attributes: the stored and shown names, and the four requests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testing/adminTables.h"
#include "testing/folderFlipper.h"
#include "testing/server.h"
#include "testing/serverTr.h"
#include "testing/tempdir.h"
#include "vornserver/attributes/trGetXAttr.h"
#include "vornserver/attributes/trListXAttr.h"
#include "vornserver/attributes/trRemoveXAttr.h"
#include "vornserver/attributes/trSetXAttr.h"
#include "vornserver/attributes/xattrNames.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

// Checks the mapping in both directions with each pair: the stored form must come from the client
// form and turn back into it. Names outside the configured name spaces, such as org.other, pass
// through unchanged.
TEST(XattrNames, StoredAndShownNames) {
    vtest::serverEnv();
    struct Case {
        std::string client, stored;
    } cases[] = {
        {"com.apple.note", "user.kelmx.com.apple.note"},
        {"com.applesauce", "user.kelmx.com.applesauce"},  // a plain prefix test
        {"user.note", "user.note"},
        {"org.other", "org.other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storedXattrName(c.client), c.stored) << c.client;
        EXPECT_EQ(shownXattrName(c.stored), c.client) << c.stored;
    }
    EXPECT_TRUE(userXattrName("user.a"));
    EXPECT_FALSE(userXattrName("trusted.x"));
    EXPECT_FALSE(userXattrName("security.capability"));
}

// Gives each test a file of its own under the storage root and a session for user kim, plus
// helpers that run one request and return its answer. The helpers expect result "1" even where
// resultValue is -1, as a failed attribute call still counts as a handled request.
class XattrTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = vtest::serverEnv().storageRoot;
        // Process ID and test name keep the file apart from those of other tests and parallel
        // runs; in process 42 the list test uses
        // /xattr_42_TheListShowsUserNamesEachEndedByANul.txt.
        file = "/xattr_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        vtest::writeFile(root + file, "x");
        // Tries a user attribute once, because not every file system supports them. ENOTSUP skips
        // the test; otherwise the probe is removed so that it doesn't turn up in the lists.
        if (::setxattr((root + file).c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
            GTEST_SKIP() << "the storage root's file system keeps no user attributes";
        ::removexattr((root + file).c_str(), "user.probe");
        s.userID = "kim";
        s.logined = true;
    }

    int16_t set(const std::string& name, const std::string& value, int16_t flags = 0) {
        trSetXAttr t;
        EXPECT_TRUE(
            vtest::runTr(t, s, "SXAT", {vtest::text(file), vtest::text(name), vtest::bytes(value), vtest::i16(flags)}));
        EXPECT_EQ(t.result.v, "1");
        return t.resultValue.v;
    }
    std::pair<int16_t, std::string> list(const std::string& path) {
        trListXAttr t;
        EXPECT_TRUE(vtest::runTr(t, s, "LXAT", {vtest::text(path)}));
        EXPECT_EQ(t.result.v, "1");
        return {t.resultValue.v, t.list.v};
    }
    std::pair<int16_t, std::string> get(const std::string& path, const std::string& name) {
        trGetXAttr t;
        EXPECT_TRUE(vtest::runTr(t, s, "GXAT", {vtest::text(path), vtest::text(name)}));
        EXPECT_EQ(t.result.v, "1");
        return {t.resultValue.v, t.value.v};
    }

    std::string root, file;
    session s;
};

TEST_F(XattrTest, ANameSpaceNameIsStoredPrivatelyAndShownAsSent) {
    // With no attribute present flistxattr gives 0, which trListXAttr answers as -1 rather than as
    // a count of 0.
    EXPECT_EQ(list(file), (std::pair<int16_t, std::string>{-1, ""}));
    EXPECT_EQ(set("com.apple.note", "v1"), 0);
    char buffer[16] = {};
    // Reads the file directly, without a request, to show the private name on disk; 2 is the
    // length of "v1".
    EXPECT_EQ(::getxattr((root + file).c_str(), "user.kelmx.com.apple.note", buffer, sizeof buffer), 2);
    EXPECT_EQ(get(file, "com.apple.note"), (std::pair<int16_t, std::string>{2, "v1"}));
    // A create-only flag still replaces.
    EXPECT_EQ(set("com.apple.note", "v2", XATTR_CREATE), 0);
    EXPECT_EQ(get(file, "com.apple.note").second, "v2");

    trRemoveXAttr r;
    ASSERT_TRUE(vtest::runTr(r, s, "RXAT", {vtest::text(file), vtest::text("com.apple.note")}));
    EXPECT_EQ(r.resultValue.v, 0);
    EXPECT_EQ(get(file, "com.apple.note").first, -1);
}

TEST_F(XattrTest, TheListShowsUserNamesEachEndedByANul) {
    ASSERT_EQ(::setxattr((root + file).c_str(), "user.a", "1", 1, 0), 0);
    ASSERT_EQ(::setxattr((root + file).c_str(), "user.kelmx.com.apple.x", "2", 1, 0), 0);
    auto [count, names] = list(file);
    // user.a and its NUL take 7 bytes, com.apple.x and its NUL 12, which makes 19; the private
    // prefix isn't counted.
    EXPECT_EQ(count, 19);
    // The explicit length keeps the inner NUL; without it the string would end after user.a.
    EXPECT_EQ(names, std::string("user.a\0com.apple.x\0", 19));
    EXPECT_EQ(set("user.note", "n"), 0);
    EXPECT_NE(list(file).second.find(std::string("user.note\0", 10)), std::string::npos);
}

TEST_F(XattrTest, OtherNameSpacesAndMissingFilesAnswerMinusOne) {
    // These names match no configured name space, so they stay unmapped and userXattrName turns
    // them away before the file is opened.
    for (const char* name : {"trusted.x", "security.capability", "system.posix_acl_access"}) {
        EXPECT_EQ(set(name, "v"), -1) << name;
        EXPECT_EQ(get(file, name).first, -1) << name;
        trRemoveXAttr r;
        ASSERT_TRUE(vtest::runTr(r, s, "RXAT", {vtest::text(file), vtest::text(name)}));
        EXPECT_EQ(r.resultValue.v, -1) << name;
    }
    EXPECT_EQ(get("/no-such-file", "user.a"), (std::pair<int16_t, std::string>{-1, ""}));
    EXPECT_EQ(list("/no-such-file").first, -1);
    trGetXAttr escape;
    ASSERT_TRUE(vtest::runTr(escape, s, "GXAT", {vtest::text("/../etc/passwd"), vtest::text("user.a")}));
    // A path that leaves the storage root isn't answered with -1: posixPath fails, so the request
    // itself is refused with result 0.
    EXPECT_EQ(escape.result.v, "0");
    EXPECT_EQ(escape.resultText.v, "Invalid request");
}

// A folder on the way that keeps turning into a link to the parent of a
// secret folder the user may not enter: whatever the moment, the requests act
// on the user's own file or on nothing; the secret file's attributes are
// neither changed nor shown.
TEST_F(XattrTest, AFlippingFolderNeverLeadsTheRequestsToTheSecretFile) {
    const std::string base = "/xattr_flip_" + std::to_string(::getpid());
    // mid holds the user's own pay.txt under the same relative name as the secret one, and flip is
    // the link to dept. While the two are swapped, SECRET_hr/pay.txt below mid leads now to one
    // file, now to the other.
    const std::string mid = root + base + "/probe/mid", flip = root + base + "/probe/flip";
    const std::string secret = root + base + "/dept/SECRET_hr/pay.txt";
    vtest::secretFolderTables(common.db);
    std::filesystem::create_directories(root + base + "/dept/SECRET_hr");
    std::filesystem::create_directories(mid + "/SECRET_hr");
    vtest::writeFile(secret, "salary");
    vtest::writeFile(mid + "/SECRET_hr/pay.txt", "own");
    ASSERT_EQ(::setxattr(secret.c_str(), "user.kept", "secret", 6, 0), 0);
    std::filesystem::create_directory_symlink("../dept", flip);
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)",
                                root + base + "/dept/SECRET_hr")
                     .err);
    // Only the user "other" is entered for the secret folder, so the session's user kim stays
    // outside.
    ASSERT_FALSE(common.db.Exec("insert into secret_folder_users(id, userid) values(1, 'other')").err);
    s.orgID = "O1";
    const std::string path = base + "/probe/mid/SECRET_hr/pay.txt";

    vtest::FolderFlipper flipper(mid, flip);
    flipper.start();
    int setOwn = 0;
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        trSetXAttr set;
        ASSERT_TRUE(vtest::runTr(set, s, "SXAT",
                                 {vtest::text(path), vtest::text("user.note"), vtest::bytes("n"), vtest::i16(0)}));
        // An answer of -1 is allowed here, as the path may lead to the secret folder at that
        // moment; successes are only counted.
        if (set.resultValue.v == 0) ++setOwn;
        trRemoveXAttr remove;
        ASSERT_TRUE(vtest::runTr(remove, s, "RXAT", {vtest::text(path), vtest::text("user.kept")}));
        EXPECT_NE(get(path, "user.kept").second, "secret");
        EXPECT_EQ(list(path).second.find("user.kept"), std::string::npos);
        char value[16] = {};
        // Read directly from disk: user.kept must still hold its 6 bytes, and the next check
        // requires that user.note never arrived.
        ASSERT_EQ(::getxattr(secret.c_str(), "user.kept", value, sizeof value), 6);
        EXPECT_LT(::getxattr(secret.c_str(), "user.note", value, sizeof value), 0);
    }
    flipper.stop();
    // With too few swaps the rounds would prove little about the race, so more than 200 are
    // required for the 200 rounds.
    EXPECT_GT(flipper.swaps(), 200);
    EXPECT_GT(setOwn, 0);  // the control: the user's own file is changed while it is his
    vtest::secretFolderTables(common.db);
    std::filesystem::remove_all(root + base);
}

}  // namespace
}  // namespace vorn
